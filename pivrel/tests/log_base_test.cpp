/*
 * Tests SyncLog, the synchronous file writer built on LogBase, by writing records into a temporary
 * folder and reading the files back. Each test builds a log in the fixture's TempDir or a per-case
 * one. It installs a day source so that day rollover is under test control, then feeds records
 * through the variadic push helper into push_record. Assertions read the live file run/run.log and
 * the archives that rollover moves into dated subfolders of run. The cases cover line layout and
 * permissions, the zone offset, level and argument filtering, cuts and escapes, console echo, size
 * and day rollover, and retries after a blocked folder or a failed archive rename.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/sync_log.h"
#include "support/log_files.h"
#include "test_support/temp_dir.h"
#include "time/time.h"

namespace {

using namespace Pivrel;

// The format attribute makes the compiler check each call's printf-style format (parameter 6)
// against the arguments from parameter 7 on, just as it would for printf.
void push(LogBase& log, PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
          const char* format, ...) __attribute__((format(printf, 6, 7)));

// Packs the variable arguments into a va_list for LogBase::push_record, which takes a va_list
// rather than "...". va_end runs only after push_record has returned, so the list stays valid
// while the record is formatted.
void push(LogBase& log, PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
          const char* format, ...) {
    va_list args;
    va_start(args, format);
    log.push_record(level, file, function, line, format, args);
    va_end(args);
}

// The day fake_day reports to the log. It is global, so each test that uses it must set it first;
// moving it forward stands in for a UTC day change.
std::atomic<int> g_day{100};
int fake_day() { return g_day; }
// A day that never ends: a test that runs over midnight (UTC) rolls over no file.
int fixed_day() { return 1; }

// Keeps all permission bits, including setuid, setgid and sticky, so 0700 and 0600 must match
// exactly. A failed stat gives 0, which never equals an expected mode.
mode_t mode_of(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Writes the given number of 'x' bytes. It is used to pre-fill a log to just under its size limit,
// or to put a regular file where a folder is expected.
void make_file(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
}

class SyncLogTest : public ::testing::Test {
protected:
    std::string live() const { return dir.path() + "/run/run.log"; }
    // Relies on list_files also returning files inside the dated subfolders, since archives live
    // in run/<date>/. Every entry except the live file counts as an archive.
    std::vector<std::string> archives() const {
        std::vector<std::string> all = list_files(dir.path() + "/run");
        std::vector<std::string> result;
        for (const std::string& file : all) {
            if (file != live()) {
                result.push_back(file);
            }
        }
        return result;
    }
    TempDir dir;
};

TEST_F(SyncLogTest, LineFormatFilePlacesAndPermissions) {
    // The arguments are the base folder, the log name (which names both the subfolder and the
    // file), the minimum level, the size limit (in MiB, as the size test shows with 1 and 1048576
    // bytes) and console echo.
    SyncLog log(dir.path(), "run", DBG_LEVEL, 10, false);
    log.set_day_source(fixed_day);
    push(log, ERR_LEVEL, "enet_manager/src/enet_manager_impl.cpp", "init", 88,
         "enet manager init failure while %s %d", "enet server create", 42);

    const std::string text = read_text(live());
    // regex_match must cover the whole text, so the file holds exactly this one line. It expects a
    // millisecond stamp, a whole-hour GMT offset, a weekday, the level right-aligned in nine
    // characters, T plus ten digits, file:function:line with the line padded to five digits, and
    // the formatted message.
    const std::regex line(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} GMT[+-]\\d{2}:00 "
        "(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat) \\|    Error \\| T(\\d{10}) \\| "
        "enet_manager/src/enet_manager_impl\\.cpp:init:00088 \\| "
        "enet manager init failure while enet server create 42\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    // The ten digits are pthread_self cut to 32 bits; 4294967295, the largest such value, has ten
    // digits, so every id fits the field.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<uint32_t>(pthread_self())), std::stoul(match[1].str()));
    EXPECT_EQ(0700u, mode_of(dir.path() + "/run"));
    EXPECT_EQ(0600u, mode_of(live()));
}

// The stamp of each second is kept per thread; a change of zone within the
// second still shows at once, in the offset and in the local time.
TEST_F(SyncLogTest, TimeStampFollowsTheZoneWithinASecond) {
    // Saved so the test can restore TZ afterwards; previous tells an unset TZ apart from one set
    // to an empty value.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    SyncLog log(dir.path(), "run", DBG_LEVEL, 10, false);
    log.set_day_source(fixed_day);
    // POSIX TZ counts hours west of UTC, so "XST-8" is eight hours east and shows GMT+08:00, while
    // "YST5" shows GMT-05:00. The final UTC0 checks that the offset goes back within the same
    // second.
    struct Case {
        const char* zone;
        const char* offset;
    } cases[] = {{"UTC0", "GMT+00:00"}, {"XST-8", "GMT+08:00"}, {"YST5", "GMT-05:00"}, {"UTC0", "GMT+00:00"}};
    // The clock of the stamp (time() may lag it by a moment at a new second).
    auto now = [] {
        // Formats the current local time in the same "YYYY-MM-DD HH:MM:SS" shape as the first 19
        // characters of a log line, so the two can be compared as strings.
        return pivrel_get_datetime(
            pivrel_make_localtime(static_cast<unsigned long long>(pivrel_gettimeofday().tv_sec)), "-", ":",
            " ");
    };
    std::vector<std::pair<std::string, std::string>> local_times;
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        // tzset makes the C library reread TZ; without it the new zone would not take effect for
        // local time conversions.
        tzset();
        const std::string before = now();
        push(log, DBG_LEVEL, "f.cpp", "fn", 1, "%s", c.zone);
        // The readings taken before and after the push bracket the stamp, so a second that ticks
        // over during the push is still accepted.
        local_times.emplace_back(before, now());
    }
    // Restores or removes TZ, then calls tzset, so later tests see the zone they started with.
    previous ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
    const std::vector<std::string> lines = read_lines(live());
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].zone);
        // Any second between the readings: the process may stall for a while between them.
        const std::string stamp = lines[i].substr(0, 19);
        EXPECT_TRUE(local_times[i].first <= stamp && stamp <= local_times[i].second) << lines[i];
        // Offset 23 skips the 19-character date and time plus ".mmm". The next 11 characters are a
        // space, the 9-character "GMT+08:00" and a space.
        EXPECT_EQ(lines[i].substr(23, 11), std::string(" ") + cases[i].offset + " ") << lines[i];
    }
}

TEST_F(SyncLogTest, LevelsAndBadArgumentsFilterRecords) {
    // level is an int so that the out-of-range values 5 and -1 can be tried. A null file, function
    // or format must drop the record just as a low level does.
    struct Case {
        PIVREL_LOG_LEVEL min_level;
        int level;
        const char* file;
        const char* function;
        const char* format;
        bool written;
    } cases[] = {
        {WAR_LEVEL, DBG_LEVEL, "f", "g", "m", false},
        {DBG_LEVEL, DBG_LEVEL, "f", "g", "m", true},
        {DBG_LEVEL, CRI_LEVEL, "f", "g", "m", true},
        {TRK_LEVEL, 5, "f", "g", "m", false},
        {TRK_LEVEL, -1, "f", "g", "m", false},
        {TRK_LEVEL, TRK_LEVEL, nullptr, "g", "m", false},
        {TRK_LEVEL, TRK_LEVEL, "f", nullptr, "m", false},
        {TRK_LEVEL, TRK_LEVEL, "f", "g", nullptr, false},
    };
    SyncLog log(dir.path(), "run", DBG_LEVEL, 10, false);
    log.set_day_source(fixed_day);
    size_t expected = 0;
    for (const Case& c : cases) {
        log.set_min_level(c.min_level);
        // The format is "m" or null as the case asks, so a null format really reaches push_record.
        push(log, static_cast<PIVREL_LOG_LEVEL>(c.level), c.file, c.function, 1, c.format ? "m" : nullptr);
        expected += c.written ? 1 : 0;
        // Counting after every push shows each dropped record on its own; a running total hides
        // nothing, since a line written in error makes every later count too high.
        EXPECT_EQ(expected, read_lines(live()).size()) << "level " << c.level;
    }
}

TEST_F(SyncLogTest, LineNumbersCutsAndEscapes) {
    const std::string long_text(5000, 'a');
    // 4 bytes of escape that would cross the cut are left out whole.
    const std::string near_cut = std::string(1900, 'b') + "\x01" + std::string(500, 'c');
    // Line numbers are padded to five digits; 123456 is wider and prints whole. 0x100000007 is
    // 2^32 + 7 and prints as 00007, so only the low 32 bits show. Control bytes become uppercase
    // \xNN, and a tab is kept as it is.
    struct Case {
        unsigned long line;
        std::string message;
        std::string expected_place;
        std::string expected_message;  // empty: only the length is checked
    } cases[] = {
        {7, "short", ":00007 | ", "short"},
        {123456, "x", ":123456 | ", "x"},
        {0x100000007UL, "x", ":00007 | ", "x"},
        {1, "a\nforged line\r\x1b[2J\x7f\tok", ":00001 | ", "a\\x0Aforged line\\x0D\\x1B[2J\\x7F\tok"},
        {1, long_text, ":00001 | ", ""},
        {1, near_cut, ":00001 | ", ""},
    };
    for (const Case& c : cases) {
        // A fresh folder per case, so each file holds just that case's record.
        TempDir local;
        SyncLog log(local.path(), "run", TRK_LEVEL, 10, false);
        log.set_day_source(fixed_day);
        push(log, WAR_LEVEL, "file.cpp", "fn", c.line, "%s", c.message.c_str());
        const std::string text = read_text(local.path() + "/run/run.log");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ('\n', text.back());
        // A single newline, at the end, shows that escaping stops a newline or carriage return in
        // the message from starting a forged second line.
        EXPECT_EQ(1u, std::count(text.begin(), text.end(), '\n'));
        EXPECT_NE(std::string::npos, text.find("file.cpp:fn" + c.expected_place)) << text;
        if (!c.expected_message.empty()) {
            EXPECT_EQ(c.expected_message + "\n", message_of(text));
        } else {
            // Cut records land between 2044 and 2048 bytes. Up to four bytes are lost when an
            // escape that would cross the cut is left out whole, as with near_cut.
            EXPECT_LE(2044u, text.size());
            EXPECT_GE(2048u, text.size());
        }
    }
    TempDir local;
    SyncLog log(local.path(), "run", TRK_LEVEL, 10, false);
    log.set_day_source(fixed_day);
    push(log, WAR_LEVEL, "file.cpp", "fn", 1, "%s", long_text.c_str());
    // With plain text and no escape near the cut, the cut record is exactly 2048 bytes, the final
    // newline included.
    EXPECT_EQ(2048u, read_text(local.path() + "/run/run.log").size());
}

TEST_F(SyncLogTest, ConsoleEchoPrintsEachLineOnce) {
    SyncLog log(dir.path(), "run", DBG_LEVEL, 10, true);
    log.set_day_source(fixed_day);
    // Captures what the log prints to stdout; only the first push, made while echo is on, should
    // appear there.
    testing::internal::CaptureStdout();
    push(log, DBG_LEVEL, "f", "g", 1, "to console");
    log.set_console_output_switch(false);
    push(log, DBG_LEVEL, "f", "g", 1, "file only");
    // Flushes stdio's buffer so the echoed line has reached the capture before it is read.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
    const std::vector<std::string> lines = read_lines(live());
    ASSERT_EQ(2u, lines.size());
    // The echoed text must be byte for byte the first file line, with no second copy.
    EXPECT_EQ(lines[0] + "\n", out);
}

// Archives go to run/<8-digit date>/run_<14-digit stamp>.log. The optional _N suffix keeps the
// names apart when several archives fall in the same second.
const std::regex kArchiveName(".*/run/(\\d{8})/run_(\\d{14})(_\\d+)?\\.log");

TEST_F(SyncLogTest, SizeRolloverArchivesIntoDatedFolder) {
    struct Case {
        // Each case has 1048576 - 4096 or 1048576 - 100 bytes already in the file. One record (a
        // header plus 1000 'z' and a newline) keeps the first below 1 MiB but carries the second
        // past it.
        size_t existing;
        size_t archives;
    } cases[] = {
        {1048576 - 4096, 0},  // one line does not reach 1 MiB
        {1048576 - 100, 1},   // one line reaches it: archived right after
    };
    for (const Case& c : cases) {
        TempDir local;
        ::mkdir((local.path() + "/run").c_str(), 0700);
        make_file(local.path() + "/run/run.log", c.existing);
        // A limit of 1 here means the 1048576 bytes of the cases, and the pre-filled file is
        // picked up as the current log.
        SyncLog log(local.path(), "run", DBG_LEVEL, 1, false);
        log.set_day_source(fixed_day);
        push(log, DBG_LEVEL, "f", "g", 1, "%s", std::string(1000, 'z').c_str());
        std::vector<std::string> files = list_files(local.path() + "/run");
        ASSERT_EQ(c.archives + 1, files.size());
        if (c.archives == 0) {
            continue;
        }
        const std::string& archive = files[0];
        std::smatch match;
        ASSERT_TRUE(std::regex_match(archive, match, kArchiveName)) << archive;
        // The folder's date must equal the first eight digits of the archive's stamp.
        EXPECT_EQ(match[1].str(), match[2].str().substr(0, 8));
        EXPECT_EQ(0700u, mode_of(archive.substr(0, archive.rfind('/'))));
        const std::string archived = read_text(archive);
        // The archive holds the old bytes followed by the record that crossed the limit. The
        // record is written first and the file is rolled over afterwards.
        EXPECT_EQ(std::string(c.existing, 'x'), archived.substr(0, c.existing));
        EXPECT_EQ(std::string(1000, 'z') + "\n", archived.substr(archived.size() - 1001));
        // After rollover the live file exists but is empty until the next record.
        EXPECT_EQ("", read_text(local.path() + "/run/run.log"));
        // The next record starts the new file.
        push(log, DBG_LEVEL, "f", "g", 1, "fresh");
        EXPECT_EQ(1u, read_lines(local.path() + "/run/run.log").size());
    }
}

TEST_F(SyncLogTest, RolloversInOneSecondKeepEveryArchive) {
    // With a limit of 0 every record reaches it, so each is archived at once. Three rollovers in
    // well under a second need the _N suffix to keep all three archives.
    SyncLog log(dir.path(), "run", DBG_LEVEL, 0, false);  // size 0: archive after every record
    for (int i = 0; i < 3; ++i) {
        push(log, DBG_LEVEL, "f", "g", 1, "record %d", i);
    }
    const std::vector<std::string> files = archives();
    ASSERT_EQ(3u, files.size());
    std::vector<std::string> messages;
    for (const std::string& file : files) {
        EXPECT_TRUE(std::regex_match(file, kArchiveName)) << file;
        const std::vector<std::string> lines = read_lines(file);
        ASSERT_EQ(1u, lines.size()) << file;
        messages.push_back(message_of(lines[0]));
    }
    // Sorted, because the listing order of the archives need not follow the order they were
    // written in.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ((std::vector<std::string>{"record 0", "record 1", "record 2"}), messages);
}

TEST_F(SyncLogTest, UtcDayChangeArchivesAfterFirstRecordOfNewDay) {
    // g_day is global and may have been moved by an earlier test, so it is set before the log is
    // built.
    g_day = 100;
    SyncLog log(dir.path(), "run", DBG_LEVEL, 10, false);
    log.set_day_source(fake_day);
    push(log, DBG_LEVEL, "f", "g", 1, "day one");
    EXPECT_TRUE(archives().empty());
    g_day = 101;
    // The first record of day 101 still goes into the old file, which is archived right after.
    // That is why the archive has two lines and this one is last.
    push(log, DBG_LEVEL, "f", "g", 1, "first of day two");
    const std::vector<std::string> files = archives();
    ASSERT_EQ(1u, files.size());
    const std::vector<std::string> old_lines = read_lines(files[0]);
    ASSERT_EQ(2u, old_lines.size());
    EXPECT_EQ("first of day two", message_of(old_lines[1]));
    push(log, DBG_LEVEL, "f", "g", 1, "second of day two");
    const std::vector<std::string> live_lines = read_lines(live());
    ASSERT_EQ(1u, live_lines.size());
    EXPECT_EQ("second of day two", message_of(live_lines[0]));
    // An idle write (zero bytes) on a new day rolls the file over too.
    g_day = 102;
    // A zero-byte write carries no record but still checks the day, so day 102 gives a second
    // archive.
    log.write("", 0);
    EXPECT_EQ(2u, archives().size());
}

TEST_F(SyncLogTest, FailedArchiveRenameLosesNothingAndIsRetried) {
    SyncLog log(dir.path(), "run", DBG_LEVEL, 0, false);
    log.set_day_source(fixed_day);
    // A regular file where the archive folder belongs makes the rename fail:
    // today's, and the next day's in case midnight comes meanwhile.
    const unsigned long long now = static_cast<unsigned long long>(pivrel_gettimeofday().tv_sec);
    std::vector<std::string> blockers;
    for (unsigned long long seconds : {now, now + 12 * 3600}) {
        blockers.push_back(dir.path() + "/run/" + pivrel_get_date(pivrel_make_localtime(seconds), ""));
        make_file(blockers.back(), 1);
    }
    push(log, DBG_LEVEL, "f", "g", 1, "kept one");
    push(log, DBG_LEVEL, "f", "g", 1, "kept two");
    // Each record asks for rollover (limit 0), but the rename fails, so both records stay in the
    // live file and neither is lost.
    EXPECT_EQ(2u, read_lines(live()).size());

    for (const std::string& blocker : blockers) {
        ::unlink(blocker.c_str());
    }
    // With the blockers gone, the next rollover succeeds and moves all three records, kept since
    // the failures, into one archive.
    push(log, DBG_LEVEL, "f", "g", 1, "kept three");
    const std::vector<std::string> files = archives();
    ASSERT_EQ(1u, files.size());
    const std::vector<std::string> lines = read_lines(files[0]);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("kept three", message_of(lines[2]));
}

TEST_F(SyncLogTest, UnopenableFileIsRetriedOnLaterWrites) {
    // A regular file in place of the log folder: nothing can be written yet.
    make_file(dir.path() + "/run", 1);
    // Building the log succeeds even though run is a file and the folder cannot be made.
    SyncLog log(dir.path(), "run", DBG_LEVEL, 10, false);
    log.set_day_source(fixed_day);
    push(log, DBG_LEVEL, "f", "g", 1, "dropped");
    ::unlink((dir.path() + "/run").c_str());
    // The open is tried again on this write; only "written" appears, and "dropped" is not kept for
    // later.
    push(log, DBG_LEVEL, "f", "g", 1, "written");
    const std::vector<std::string> lines = read_lines(live());
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("written", message_of(lines[0]));
}

}  // namespace
