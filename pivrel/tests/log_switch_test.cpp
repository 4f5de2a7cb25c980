/*
 * Tests the configuration side of logging: pivrel_log_load_config parses an INI-style file into
 * PIVREL_LOG_CONFIG, pivrel_log_fill_config gives defaults for a path, and LogSwitch starts
 * logging with init and stops it with exit. Tests write the configuration text into a TempDir, and
 * some switch the working directory with WorkingDirectory so that relative default paths resolve
 * inside it. Records go through pivrel_run_log and are then looked for in run/run.log. While
 * logging runs, a second init keeps the first configuration; only a valid init made after exit
 * takes effect.
 */
#include <sys/stat.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "filesystem/directory.h"
#include "log/log.h"
#include "support/log_files.h"
#include "test_support/temp_dir.h"
#include "utility/log_switch.h"
#include "utility/uncopy.h"

namespace {

using Pivrel::LogSwitch;

// Every key is valid: log_path at top level, then a [run] and a [debug] section. The "; twenty
// MiB" after 20 must be taken as a comment, since the test expects the value 20.
const std::string kFullConfig =
    "log_path = /var/tmp/from_file/\n"
    "[run]\n"
    "write_mode = SYNC_WRITE_MODE\n"
    "min_level = ERR_LEVEL\n"
    "file_size = 20 ; twenty MiB\n"
    "buffer_count = 7\n"
    "output_to_console = false\n"
    "[debug]\n"
    "write_mode = LAZY_WRITE_MODE\n"
    "min_level = TRK_LEVEL\n"
    "file_size = 5\n"
    "buffer_count = 9\n"
    "output_to_console = true\n";

// Replaces only the first match and returns the text unchanged when from is absent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Gives the defaults for path: synchronous writes, DBG_LEVEL, size 10, 50 buffers and no console,
// as the filled-configuration test checks.
PIVREL_LOG_CONFIG sync_config(const std::string& path) {
    PIVREL_LOG_CONFIG config;
    pivrel_log_fill_config(path, config);
    return config;
}

// The run log under path holds marker.
bool run_log_has(const std::string& path, const std::string& marker) {
    return read_text(path + "/run/run.log").find(marker) != std::string::npos;
}

TEST(LogSwitch, LoadsTheConfigurationFile) {
    TempDir dir;
    const std::string path = dir.file("log.ini");
    write_text(path, kFullConfig);
    PIVREL_LOG_CONFIG config;
    ASSERT_TRUE(pivrel_log_load_config(path, config));
    EXPECT_EQ("/var/tmp/from_file/", config.log_path);
    const PIVREL_LOG_TYPE_CONFIG& run = config.log_type_config[RUN_LOG_TYPE];
    const PIVREL_LOG_TYPE_CONFIG& debug = config.log_type_config[DEBUG_LOG_TYPE];
    EXPECT_EQ(SYNC_WRITE_MODE, run.write_mode);
    EXPECT_EQ(ERR_LEVEL, run.min_level);
    EXPECT_EQ(20u, run.file_size);
    EXPECT_EQ(7u, run.buffer_count);
    EXPECT_FALSE(run.output_to_console);
    EXPECT_EQ(LAZY_WRITE_MODE, debug.write_mode);
    EXPECT_EQ(TRK_LEVEL, debug.min_level);
    EXPECT_EQ(5u, debug.file_size);
    EXPECT_EQ(9u, debug.buffer_count);
    EXPECT_TRUE(debug.output_to_console);

    // Each change alone must make loading fail: a removed key, a lowercase level name, 1 for a
    // boolean, an unknown mode, a size that is not a number, a missing log_path, or a section name
    // in a different case.
    const std::pair<const char*, const char*> broken[] = {
        {"buffer_count = 9\n", ""},
        {"min_level = ERR_LEVEL", "min_level = err_level"},
        {"output_to_console = true", "output_to_console = 1"},
        {"LAZY_WRITE_MODE", "ASYNC_WRITE_MODE"},
        {"file_size = 5", "file_size = five"},
        {"log_path = /var/tmp/from_file/\n", ""},
        {"[debug]", "[Debug]"},
    };
    for (const auto& change : broken) {
        write_text(path, replaced(kFullConfig, change.first, change.second));
        EXPECT_FALSE(pivrel_log_load_config(path, config)) << change.first;
    }
    EXPECT_FALSE(pivrel_log_load_config(dir.file("missing.ini"), config));
}

TEST(LogSwitch, OneBadKeyGivesTheDefaultsForEverything) {
    TempDir dir;
    const std::string chosen = dir.file("chosen");
    // The path to chosen is valid, but the bad console value makes the whole file count as
    // invalid.
    write_text(dir.file("log.ini"), replaced(replaced(kFullConfig, "/var/tmp/from_file/", chosen),
                                             "output_to_console = true", "output_to_console = 1"));
    // Moves into the temp folder so the default relative log folder "log" is created there and not
    // in the real working directory.
    WorkingDirectory cwd(dir.path());
    LogSwitch log_switch;
    ASSERT_TRUE(log_switch.init(dir.file("log.ini").c_str()));
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "default marker");
    log_switch.exit();
    EXPECT_TRUE(run_log_has(dir.file("log"), "default marker"));
    struct stat info;
    // stat failing shows the folder from the rejected file was never made.
    EXPECT_NE(0, stat(chosen.c_str(), &info));
}

TEST(LogSwitch, NullPathReadsTheDefaultFile) {
    TempDir dir;
    Pivrel::pivrel_create_directory_recursive(dir.file("config"));
    Pivrel::pivrel_create_directory_recursive(dir.file("bin/x64"));
    write_text(dir.file("config/log.ini"), replaced(kFullConfig, "/var/tmp/from_file/", dir.file("chosen")));
    // From bin/x64 the test expects the default file to be found as ../../config/log.ini.
    WorkingDirectory cwd(dir.file("bin/x64"));
    LogSwitch log_switch;
    // The cast picks the const char* overload of init over the one taking a configuration.
    ASSERT_TRUE(log_switch.init(static_cast<const char*>(nullptr)));
    pivrel_run_log(ERR_LEVEL, __FILE__, __func__, __LINE__, "file marker");
    log_switch.exit();
    EXPECT_TRUE(run_log_has(dir.file("chosen"), "file marker"));
}

TEST(LogSwitch, FilledConfigurationWritesBothLogsAtOnceUnderItsPath) {
    TempDir dir;
    PIVREL_LOG_CONFIG config;
    pivrel_log_fill_config(dir.file("logs"), config);
    EXPECT_EQ(dir.file("logs"), config.log_path);
    for (const PIVREL_LOG_TYPE_CONFIG& type : config.log_type_config) {
        EXPECT_EQ(SYNC_WRITE_MODE, type.write_mode);
        EXPECT_EQ(DBG_LEVEL, type.min_level);
        EXPECT_EQ(10u, type.file_size);
        EXPECT_EQ(50u, type.buffer_count);
        EXPECT_FALSE(type.output_to_console);
    }
    LogSwitch log_switch;
    ASSERT_TRUE(log_switch.init(config));
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "filled marker");
    // Synchronous: the record is in both files before logging ends.
    EXPECT_TRUE(run_log_has(dir.file("logs"), "filled marker"));
    // Run records also reach the debug log, so the marker must be in both files.
    EXPECT_NE(std::string::npos, read_text(dir.file("logs/debug/debug.log")).find("filled marker"));
    log_switch.exit();
}

TEST(LogSwitch, FirstConfigurationStaysUntilExit) {
    TempDir dir;
    // Uses the shared instance, which the test expects pivrel_run_log to write through.
    LogSwitch& log_switch = Pivrel::Singleton<LogSwitch>::instance();
    ASSERT_TRUE(log_switch.init(sync_config(dir.file("first"))));
    // A second init while logging runs returns true but changes nothing. Whether the new
    // configuration is valid or its file is missing, the first one stays, and second's run.log
    // ends up empty.
    EXPECT_TRUE(log_switch.init(sync_config(dir.file("second"))));
    EXPECT_TRUE(log_switch.init(dir.file("missing.ini").c_str()));
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "marker one");
    log_switch.disable(RUN_LOG_TYPE);
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "marker off");
    // enable_all turns RUN_LOG_TYPE back on, but the level set next still filters out the
    // DBG_LEVEL marker.
    log_switch.enable_all();
    log_switch.set_min_level(RUN_LOG_TYPE, ERR_LEVEL);
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "marker filtered");
    log_switch.exit();
    // A second exit with nothing running is expected to be harmless.
    log_switch.exit();
    EXPECT_TRUE(run_log_has(dir.file("first"), "marker one"));
    EXPECT_FALSE(run_log_has(dir.file("first"), "marker off"));
    EXPECT_FALSE(run_log_has(dir.file("first"), "marker filtered"));
    EXPECT_TRUE(read_text(dir.file("second/run/run.log")).empty());

    PIVREL_LOG_CONFIG bad = sync_config(dir.file("bad"));
    bad.log_type_config[DEBUG_LOG_TYPE].write_mode = static_cast<PIVREL_LOG_WRITE_MODE>(7);
    // Mode 7 is outside the modes, so init fails and starts nothing.
    EXPECT_FALSE(log_switch.init(bad));
    // A valid init after exit takes effect, unlike the one made at 468.
    ASSERT_TRUE(log_switch.init(sync_config(dir.file("second"))));
    pivrel_run_log(DBG_LEVEL, __FILE__, __func__, __LINE__, "marker two");
    log_switch.exit();
    EXPECT_TRUE(run_log_has(dir.file("second"), "marker two"));
}

}  // namespace
