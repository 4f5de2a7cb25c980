/*
 * Checks the process control role: exit handlers, the handling of SIGTERM and SIGINT, and the
 * ownership of signal handlers. Roles made with record_ending record an ending through it instead
 * of ending the process. The fixture therefore points the global endings at its own Endings before
 * making roles, and clears it in TearDown only after dropping them. The delegate writes its
 * willTerminate call into the same events list, so the order of the delegate call and the ending
 * can be checked. Only forked children end a process for real.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/backends.h"
#include "test_support/wait_limits.h"

using namespace std::chrono_literals;

namespace {

// The process endings asked for, in order.
struct Endings {
    std::mutex mutex;
    std::condition_variable changed;
    // One entry per ending: its status and whether exit handlers were to run.
    std::vector<std::pair<int, bool>> calls;
    std::vector<std::string> events;  // delegate calls and endings, in order
};
// Global because record_ending is a plain function with no context; null outside a test.
Endings* endings = nullptr;

// Recorded in place of ending the process; the notify wakes wait_endings.
void record_ending(int status, bool run_exit_handlers) {
    std::lock_guard<std::mutex> lock(endings->mutex);
    endings->calls.emplace_back(status, run_exit_handlers);
    endings->events.push_back("terminate");
    endings->changed.notify_all();
}

class RecordingDelegate : public Platform::ApplicationDelegateBase {
public:
    explicit RecordingDelegate(Platform::MainLoop& loop) : loop_(loop) {}
    void applicationWillTerminate() override {
        // on_main is atomic because it is written on the thread that calls the delegate and read
        // by the test.
        on_main = loop_.is_main_thread();
        std::lock_guard<std::mutex> lock(endings->mutex);
        endings->events.push_back("willTerminate");
    }
    std::atomic<bool> on_main{false};

private:
    Platform::MainLoop& loop_;
};

class ProcessControlContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        endings = &recorded;
        // The global must point at recorded before any roles exist that could report an ending.
        roles = make_roles(GetParam(), &record_ending);
        ASSERT_TRUE(roles);
    }
    void TearDown() override {
        // The roles go first, so no ending reported while they are torn down reaches a null
        // pointer.
        roles.reset();
        endings = nullptr;
    }

    // True once at least count endings are recorded, false if the scaled limit passes first.
    bool wait_endings(size_t count) {
        std::unique_lock<std::mutex> lock(recorded.mutex);
        return recorded.changed.wait_for(lock, std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)),
                                         [&] { return recorded.calls.size() >= count; });
    }

    Endings recorded;
    std::unique_ptr<Platform::Roles> roles;
};

// Written by the exit handler of a forked child.
int handler_pipe = -1;
void exit_handler() {
    const char mark = 'x';
    // One byte per run, so the parent counts the runs by the bytes it reads.
    ssize_t ignored = ::write(handler_pipe, &mark, 1);
    (void)ignored;
}

TEST_P(ProcessControlContract, ExitHandlersRunOnceOnlyWhenTheEndingRunsThem) {
    struct Case {
        bool run_exit_handlers;
        std::string expected_marks;
    };
    // Fork from a process without other threads: a child that inherits a lock
    // held by one of the fixture's threads at the fork can hang in exit().
    roles.reset();
    // The handler is registered twice, yet one run gives one mark "x": adding the same handler
    // again adds no second run. Without exit handlers, no mark.
    for (const Case& c : {Case{true, "x"}, Case{false, ""}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            handler_pipe = fds[1];
            auto own = make_roles(GetParam());  // ends the process for real
            own->process_control->add_exit_handler(&exit_handler);
            own->process_control->add_exit_handler(&exit_handler);
            own->process_control->terminate(7, c.run_exit_handlers);
            _exit(99);  // not reached
        }
        ::close(fds[1]);
        std::string marks;
        char buffer[16];
        // Reads to end of file, collecting every mark the child wrote.
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;) {
            marks.append(buffer, static_cast<size_t>(got));
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The status given to terminate, 7, is the exit status in both cases.
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(marks, c.expected_marks) << "run_exit_handlers " << c.run_exit_handlers;
    }
}

TEST_P(ProcessControlContract, TerminateSignalsTellTheDelegateOnTheMainLoopThenEndTheProcessOnce) {
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        // Fresh roles for each signal, so each signal meets an application that is not already
        // ending.
        roles = make_roles(GetParam(), &record_ending);
        {
            std::lock_guard<std::mutex> lock(recorded.mutex);
            recorded.calls.clear();
            recorded.events.clear();
        }
        LoopThread running(roles->main_loop);
        RecordingDelegate delegate(*roles->main_loop);
        roles->process_control->set_delegate(&delegate);
        ASSERT_TRUE(roles->process_control->start_application());

        // The signal goes to this process; the roles report the ending through record_ending
        // rather than ending it.
        ASSERT_EQ(::kill(::getpid(), number), 0);
        ASSERT_TRUE(wait_endings(1));
        ASSERT_EQ(::kill(::getpid(), number), 0);  // ignored: an ending is under way
        std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(100)));
        // An empty task waited on the main loop lets any work queued there by the second signal
        // run before the checks.
        ASSERT_TRUE(roles->main_loop->post_and_wait([] {}));
        std::lock_guard<std::mutex> lock(recorded.mutex);
        // Exactly one ending, with status 0 and exit handlers run, and the delegate told before
        // it.
        EXPECT_EQ(recorded.calls, (std::vector<std::pair<int, bool>>{{0, true}}));
        EXPECT_EQ(recorded.events, (std::vector<std::string>{"willTerminate", "terminate"}));
        EXPECT_TRUE(delegate.on_main);
        // The delegate is local to this iteration, so it is unset before it is destroyed.
        roles->process_control->set_delegate(nullptr);
    }
}

TEST_P(ProcessControlContract, SignalsBelongToOneApplicationAtATimeAndAreGivenBack) {
    // The SIGTERM handler in place before any application starts, compared once the application is
    // gone.
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    ASSERT_TRUE(roles->process_control->start_application());
    ASSERT_TRUE(roles->process_control->start_application());  // again: still ours

    std::unique_ptr<Platform::Roles> other = make_roles(GetParam(), &record_ending);
    // A second roles object cannot start an application while the first holds the signals.
    EXPECT_FALSE(other->process_control->start_application());

    // Destroying the owning roles puts the earlier handler back and frees the signals for the
    // other.
    roles.reset();
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_TRUE(other->process_control->start_application());  // free again
}

// Every backend shares one process control; checked on the simulated
// machine, whose roles a forked child can make on its own.
INSTANTIATE_TEST_SUITE_P(Backends, ProcessControlContract,
                         ::testing::Values(std::string(Platform::SIMULATED_BACKEND)));

}  // namespace
