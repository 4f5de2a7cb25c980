// test-labels: tsan
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/log_files.h"
#include "test_support/temp_dir.h"
#include "utility/log_switch.h"

namespace {

// Starts from the defaults for path and changes only each type's write mode.
PIVREL_LOG_CONFIG make_config(const std::string& path, PIVREL_LOG_WRITE_MODE run_mode,
                              PIVREL_LOG_WRITE_MODE debug_mode) {
    PIVREL_LOG_CONFIG config;
    pivrel_log_fill_config(path, config);
    config.log_type_config[RUN_LOG_TYPE].write_mode = run_mode;
    config.log_type_config[DEBUG_LOG_TYPE].write_mode = debug_mode;
    return config;
}

class LogInterfaceTest : public ::testing::Test {
protected:
    // Ending logging in the destructor means a test that stops at a failed ASSERT does not leave
    // logging running into the next test.
    ~LogInterfaceTest() override { pivrel_log_exit(); }
    std::vector<std::string> run_messages() const { return messages("run"); }
    std::vector<std::string> debug_messages() const { return messages("debug"); }
    std::vector<std::string> messages(const std::string& name) const {
        std::vector<std::string> result;
        for (const std::string& line : read_log_lines(dir.path() + "/" + name + "/" + name + ".log")) {
            result.push_back(message_of(line));
        }
        return result;
    }
    TempDir dir;
};

typedef std::vector<std::string> Lines;

TEST_F(LogInterfaceTest, NothingIsWrittenBeforeInitOrAfterFailedInit) {
    // Before init the record must go nowhere, and no file may be created.
    pivrel_run_log(ERR_LEVEL, __FILE__, __func__, __LINE__, "before init");
    PIVREL_LOG_CONFIG config = make_config(dir.path(), SYNC_WRITE_MODE, SYNC_WRITE_MODE);
    // Mode 7 is invalid, so init fails, and the logs after it must write nothing either, not even
    // a folder.
    config.log_type_config[DEBUG_LOG_TYPE].write_mode = static_cast<PIVREL_LOG_WRITE_MODE>(7);
    EXPECT_FALSE(pivrel_log_init(config));
    pivrel_run_log(ERR_LEVEL, __FILE__, __func__, __LINE__, "after failed init");
    pivrel_debug_log(ERR_LEVEL, __FILE__, __func__, __LINE__, "after failed init");
    EXPECT_TRUE(list_files(dir.path()).empty());
}

TEST_F(LogInterfaceTest, SwitchesAndLevelsRouteRecords) {
    ASSERT_TRUE(pivrel_log_init(make_config(dir.path(), SYNC_WRITE_MODE, SYNC_WRITE_MODE)));
    // Run records are copied to the debug log, while debug records stay there only.
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "both %d", 1);
    pivrel_debug_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "debug only");
    // With run disabled, the record still reaches the debug log; the switch applies to each type
    // on its own.
    pivrel_log_disable(RUN_LOG_TYPE);
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "run disabled");
    pivrel_log_enable_all();
    // Debug now takes only ERR_LEVEL and above, so "run level" at DBG_LEVEL goes to the run log
    // only.
    pivrel_log_set_level(DEBUG_LOG_TYPE, ERR_LEVEL);
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "run level");
    // Types out of range change nothing.
    pivrel_log_enable(static_cast<PIVREL_LOG_TYPE>(2));
    pivrel_log_set_level(static_cast<PIVREL_LOG_TYPE>(5), CRI_LEVEL);
    pivrel_log_set_console(static_cast<PIVREL_LOG_TYPE>(5), true);
    // WAR_LEVEL passes run's DBG_LEVEL minimum but not debug's ERR_LEVEL one, so it lands in run
    // only.
    pivrel_run_log(WAR_LEVEL, __FILE__, __func__, __LINE__, "warning");
    pivrel_log_disable_all();
    pivrel_run_log(CRI_LEVEL, __FILE__, __func__, __LINE__, "all off");

    EXPECT_EQ((Lines{"both 1", "run level", "warning"}), run_messages());
    EXPECT_EQ((Lines{"both 1", "debug only", "run disabled"}), debug_messages());
}

TEST_F(LogInterfaceTest, ExitWritesQueuedRecordsAndStopsLogging) {
    const PIVREL_LOG_WRITE_MODE modes[] = {SYNC_WRITE_MODE, ASYN_WRITE_MODE, LAZY_WRITE_MODE};
    for (PIVREL_LOG_WRITE_MODE mode : modes) {
        TempDir local;
        // The debug log is always asynchronous here, so exit must write out every record still
        // queued, whatever the run mode.
        ASSERT_TRUE(pivrel_log_init(make_config(local.path(), mode, ASYN_WRITE_MODE)));
        Lines expected;
        for (int i = 0; i < 500; ++i) {
            pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "record %d", i);
            expected.push_back("record " + std::to_string(i));
        }
        pivrel_log_exit();
        // After exit, nothing more is written, including no line added to the files already read.
        pivrel_run_log(ERR_LEVEL, __FILE__, __func__, __LINE__, "after exit");
        Lines debug;
        for (const std::string& line : read_log_lines(local.path() + "/debug/debug.log")) {
            debug.push_back(message_of(line));
        }
        EXPECT_EQ(expected, debug) << "run mode " << mode;
    }
}

// Eight threads log at once: every line must come out whole, and each
// thread's records in its own order.
TEST_F(LogInterfaceTest, ConcurrentRecordsStayWholeAndOrdered) {
    const int kThreads = 8;
    const int kRecords = 1000;
    const PIVREL_LOG_WRITE_MODE modes[] = {SYNC_WRITE_MODE, ASYN_WRITE_MODE};
    // Only the first line is matched against the full layout. Every line is then checked through
    // its message for whole, unmixed content and per-thread order.
    const std::regex line_pattern(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} GMT[+-]\\d{2}:00 \\w{3} \\|    Debug "
        "\\| T\\d{10} \\| [^|]+:worker:\\d{5,} \\| thread (\\d) record (\\d+) x+");
    for (PIVREL_LOG_WRITE_MODE mode : modes) {
        TempDir local;
        ASSERT_TRUE(pivrel_log_init(make_config(local.path(), mode, mode)));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread captures its own t, so record numbers can be checked per thread.
            threads.emplace_back([t] {
                for (int i = 0; i < kRecords; ++i) {
                    pivrel_run_log(DBG_LEVEL, __FILE__, "worker", __LINE__, "thread %d record %d %s", t, i,
                                   std::string(100, 'x').c_str());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        pivrel_log_exit();
        for (const char* name : {"run", "debug"}) {
            const Lines lines = read_log_lines(local.path() + "/" + name + "/" + name + ".log");
            ASSERT_EQ(static_cast<size_t>(kThreads * kRecords), lines.size());
            ASSERT_TRUE(std::regex_match(lines.front(), line_pattern)) << lines.front();
            std::map<int, int> next;
            const std::string tail(100, 'x');
            for (const std::string& line : lines) {
                // Whole and unmixed: one header, one message, ending in its own tail.
                int thread = -1;
                int record = -1;
                const std::string message = message_of(line);
                // Both numbers must parse, the message must contain no " | " header separator from
                // another record, and the 100-x tail must end it, so no two writes were mixed.
                ASSERT_EQ(2, std::sscanf(message.c_str(), "thread %d record %d", &thread, &record)) << line;
                ASSERT_EQ(std::string::npos, message.find(" | ")) << line;
                ASSERT_EQ(message.size() - tail.size(), message.find(tail)) << line;
                // next[thread] starts at 0 and counts up, so each thread's records must come out
                // as 0, 1, 2 and so on.
                EXPECT_EQ(next[thread]++, record);
            }
        }
    }
}

// Threads still logging while logging ends must neither crash nor write
// into freed writers.
TEST_F(LogInterfaceTest, ExitWhileOtherThreadsLog) {
    for (PIVREL_LOG_WRITE_MODE mode : {SYNC_WRITE_MODE, ASYN_WRITE_MODE, LAZY_WRITE_MODE}) {
        TempDir local;
        ASSERT_TRUE(pivrel_log_init(make_config(local.path(), mode, mode)));
        std::atomic<bool> stop{false};
        // busy += first adds 1 only on a thread's first pass, so busy reaches 4 once every thread
        // has logged at least once.
        std::atomic<int> busy{0};  // threads that have logged
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&stop, &busy] {
                for (bool first = true; !stop; first = false) {
                    pivrel_run_log(ERR_LEVEL, __FILE__, __func__, __LINE__, "busy");
                    // Changing the level is also done during exit, so that path runs at the same
                    // time as exit too.
                    pivrel_log_set_level(RUN_LOG_TYPE, DBG_LEVEL);
                    busy += first;
                }
            });
        }
        // Logging ends while every thread is at it.
        while (busy < 4) {
            std::this_thread::yield();
        }
        // Exit runs while all four threads are still calling; stop is set only afterwards, so they
        // keep calling after logging has ended.
        pivrel_log_exit();
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
}

}  // namespace
