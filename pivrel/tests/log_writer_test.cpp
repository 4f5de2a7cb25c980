// test-labels: tsan
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/asyn_log.h"
#include "log/lazy_log.h"
#include "support/log_files.h"
#include "test_support/temp_dir.h"

namespace {

using namespace Pivrel;
typedef std::vector<std::string> Lines;

// The format attribute has the compiler check each call's arguments against its printf-style
// format, with the format as argument 3 and the variable arguments from 4 on.
void push(LogBase& log, PIVREL_LOG_LEVEL level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void push(LogBase& log, PIVREL_LOG_LEVEL level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The file, function and line passed here are fixed, so the tests compare only the message
    // text and never the record's origin.
    log.push_record(level, "writer_test.cpp", "push", 1, format, args);
    va_end(args);
}

// Collects the lines of the archives and of the live file, oldest first, and keeps only the part
// after the fourth " | ". This way the header before it does not affect a comparison.
Lines messages(const std::string& path) {
    Lines result;
    for (const std::string& line : read_log_lines(path)) {
        result.push_back(message_of(line));
    }
    return result;
}

// Exposes the writer's raw line intake.
class OpenLazyLog : public LazyLog {
public:
    using LazyLog::LazyLog;
    using LazyLog::save_record;
};

// Each case gives a capacity, the records pushed and the lines the file must end up with. In the
// first case, a to d at debug stay unwritten until error e arrives, and only c, d and e are
// written. With no error or critical record, nothing is written. With capacity 0, only the
// failures b and d are written.
TEST(LazyLog, KeepsRecentLinesUntilAFailure) {
    struct Record {
        PIVREL_LOG_LEVEL level;
        const char* text;
    };
    struct Case {
        unsigned long capacity;
        std::vector<Record> records;
        Lines written;
    } cases[] = {
        {3,
         {{DBG_LEVEL, "a"},
          {DBG_LEVEL, "b"},
          {DBG_LEVEL, "c"},
          {DBG_LEVEL, "d"},
          {ERR_LEVEL, "e"},
          {DBG_LEVEL, "after"}},
         {"c", "d", "e"}},
        {3, {{CRI_LEVEL, "first"}}, {"first"}},
        {3, {{DBG_LEVEL, "a"}, {WAR_LEVEL, "b"}}, {}},
        {3, {{ERR_LEVEL, "x"}, {DBG_LEVEL, "y"}, {ERR_LEVEL, "z"}}, {"x", "y", "z"}},
        {1, {{DBG_LEVEL, "a"}, {DBG_LEVEL, "b"}, {ERR_LEVEL, "c"}}, {"c"}},
        {0, {{DBG_LEVEL, "a"}, {ERR_LEVEL, "b"}, {DBG_LEVEL, "c"}, {CRI_LEVEL, "d"}}, {"b", "d"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        {
            // The log writes to dir/run/run.log, which is the path read back below.
            LazyLog log(dir.path(), "run", TRK_LEVEL, 10, c.capacity, false);
            for (const Record& record : c.records) {
                push(log, record.level, "%s", record.text);
            }
        }  // kept lines are not written at destruction
        // Streaming the capacity into the message tells which case failed.
        EXPECT_EQ(c.written, messages(dir.path() + "/run/run.log")) << "capacity " << c.capacity;
    }
}

TEST(LazyLog, LongLineIsKeptCutWithLineFeed) {
    TempDir dir;
    OpenLazyLog log(dir.path(), "run", TRK_LEVEL, 10, 3, false);
    const std::string line(3000, 'q');
    // The record is fed straight into the writer's line intake, bypassing push_record's
    // formatting.
    log.save_record(ERR_LEVEL, line.c_str(), line.size());
    // The 3000 bytes are cut to 2047 characters, and a line feed is added, giving 2048 bytes in
    // the file.
    EXPECT_EQ(std::string(2047, 'q') + "\n", read_text(dir.path() + "/run/run.log"));
}

class AsynLogTest : public ::testing::Test {
protected:
    // The write thread is shared by all AsynLog objects, so it is released even when a test stops
    // early. The destructor body runs before the member dir is destroyed, so the thread stops
    // before the directory is removed.
    ~AsynLogTest() override { AsynLog::release_write_thread(); }
    TempDir dir;
};

// Lines of about 1500 bytes: many blocks, and lines never split across them.
Lines fill(LogBase& log, const std::string& tag, int count) {
    Lines expected;
    // With the tag and index added, each line is about 1410 bytes.
    const std::string padding(1400, 'p');
    for (int i = 0; i < count; ++i) {
        push(log, DBG_LEVEL, "%s %d %s", tag.c_str(), i, padding.c_str());
        // This mirrors the "%s %d %s" format pushed above.
        expected.push_back(tag + " " + std::to_string(i) + " " + padding);
    }
    return expected;
}

TEST_F(AsynLogTest, OneWriterServesEveryLogInOrder) {
    AsynLog first(dir.path(), "run", TRK_LEVEL, 10, false);
    AsynLog second(dir.path(), "debug", TRK_LEVEL, 10, false);
    ASSERT_TRUE(AsynLog::acquire_write_thread());
    // A second acquire fails while the thread is held.
    EXPECT_FALSE(AsynLog::acquire_write_thread());
    const Lines run = fill(first, "run", 300);
    const Lines debug = fill(second, "debug", 300);
    // Both logs are read only after the release, which must have written all 600 lines, each to
    // its own file and in order.
    AsynLog::release_write_thread();
    EXPECT_EQ(run, messages(dir.path() + "/run/run.log"));
    EXPECT_EQ(debug, messages(dir.path() + "/debug/debug.log"));
}

TEST_F(AsynLogTest, LinesQueuedWhileWriterStoppedReachTheFile) {
    AsynLog log(dir.path(), "run", TRK_LEVEL, 10, false);
    const Lines expected = fill(log, "queued", 40);
    // Without a write thread, the pushed lines stay queued and the file stays empty.
    EXPECT_TRUE(read_text(dir.path() + "/run/run.log").empty());
    ASSERT_TRUE(AsynLog::acquire_write_thread());
    // Acquiring and releasing at once is enough for the queued lines to reach the file.
    AsynLog::release_write_thread();
    EXPECT_EQ(expected, messages(dir.path() + "/run/run.log"));
}

TEST_F(AsynLogTest, DestroyedLogWritesWhatIsStillQueued) {
    Lines expected;
    {
        // No write thread is acquired here. Only the log's destruction at the end of the block can
        // write the 20 lines.
        AsynLog log(dir.path(), "run", TRK_LEVEL, 10, false);
        expected = fill(log, "left", 20);
    }
    EXPECT_EQ(expected, messages(dir.path() + "/run/run.log"));
}

}  // namespace
