/*
 * Tests process_exit in two ways. A terminate function installed with set_terminate_function
 * receives the status and the exit-handler flag in place of the real ending. Death tests run the
 * real terminate in a child process and check its exit code, and whether a handler registered with
 * atexit wrote to stderr.
 */
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "process_exit.h"

namespace {

// Shared by record() and read by the first test; calls counts how many times the replacement ran.
int observed_status = 0;
bool observed_handlers = false;
int calls = 0;

void record(int status, bool run_exit_handlers) {
    observed_status = status;
    observed_handlers = run_exit_handlers;
    ++calls;
}

void announce_handler() { std::fputs("exit handler ran", stderr); }

TEST(ProcessExit, ReplacedFunctionObservesTheEndingAndNullRestoresTheRealOne) {
    // Returns the function it replaces, which is nullptr here because nothing was installed yet.
    EXPECT_EQ(process_exit::set_terminate_function(&record), nullptr);
    process_exit::terminate(-1, true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(observed_status, -1);
    EXPECT_TRUE(observed_handlers);
    // Passing nullptr hands back the replacement that was in place; the second nullptr call then
    // returns nullptr.
    EXPECT_EQ(process_exit::set_terminate_function(nullptr), &record);
    EXPECT_EQ(process_exit::set_terminate_function(nullptr), nullptr);
}

TEST(ProcessExitDeathTest, EndsWithTheStatusAndRunsExitHandlersOnlyWhenAsked) {
    // The threadsafe style re-runs the test binary for each death test, so the child starts with
    // no replacement installed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With run_exit_handlers false, the handler must not run, so "^$" requires stderr to stay
    // empty.
    EXPECT_EXIT(
        {
            std::atexit(&announce_handler);
            process_exit::terminate(0, false);
        },
        ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(
        {
            std::atexit(&announce_handler);
            process_exit::terminate(3, true);
        },
        ::testing::ExitedWithCode(3), "exit handler ran");
}

}  // namespace
