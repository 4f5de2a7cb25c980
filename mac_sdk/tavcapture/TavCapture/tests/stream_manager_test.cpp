// test-labels: tsan
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/AVManager.h"
#include "TavCapture/ControlEventManager.h"
#include "TavCapture/main.h"
#include "extern_config_path.h"
#include "support/host_fixture.h"

namespace {

using StreamManagerStartUp = HostFixture;

// Whether some line holds every part, in order.
bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    // Each part is searched from where the previous part was found, so the parts must appear in
    // order within one line; the first missing part rejects that line, and an empty list of lines
    // gives false.
    for (const std::string& line : lines) {
        size_t position = 0;
        bool all = true;
        for (const std::string& part : parts) {
            position = line.find(part, position);
            if (position == std::string::npos) {
                all = false;
                break;
            }
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// instanceType returns 0 only when argv[1] is exactly "port1"; a different case, a trailing space
// or no argument at all gives 1, and arguments after the first are ignored.
TEST(Instance, FirstArgumentPort1SelectsTheFirstInstanceAnythingElseTheSecond) {
    struct Case {
        std::vector<const char*> arguments;
        uint64_t type;
        std::string log_folder;
        std::string ini_key;
        webnet_params_t::raw_tcp_type_t mode;
    };
    const Case cases[] = {
        {{"TavrineHostCapture", "port1"}, 0, "Capture1", "port1", webnet_params_t::RAW_TCP_PORT1},
        {{"TavrineHostCapture", "port1", "extra"}, 0, "Capture1", "port1", webnet_params_t::RAW_TCP_PORT1},
        {{"TavrineHostCapture", "port2"}, 1, "Capture2", "port2", webnet_params_t::RAW_TCP_PORT2},
        {{"TavrineHostCapture", "PORT1"}, 1, "Capture2", "port2", webnet_params_t::RAW_TCP_PORT2},
        {{"TavrineHostCapture", "port1 "}, 1, "Capture2", "port2", webnet_params_t::RAW_TCP_PORT2},
        {{"TavrineHostCapture"}, 1, "Capture2", "port2", webnet_params_t::RAW_TCP_PORT2},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* argument : c.arguments) {
            argv.push_back(const_cast<char*>(argument));
        }
        // argv ends with a null pointer, as it does for main.
        argv.push_back(nullptr);
        const uint64_t type = instanceType(static_cast<int>(c.arguments.size()), argv.data());
        EXPECT_EQ(type, c.type) << c.arguments.size();
        // Each instance type has its own log folder, ini key and raw TCP mode, all chosen by the
        // same type value.
        EXPECT_EQ(StreamManager::instance(type).logFolder, c.log_folder);
        EXPECT_EQ(StreamManager::instance(type).iniKey, c.ini_key);
        EXPECT_EQ(StreamManager::instance(type).mode, c.mode);
    }
}

// rawTcpPort reads the instance's key from the [raw_tcp] section and returns the leading integer
// of its value, clamped to the int range. A missing file, section, key or number gives 0, and a
// ";" comment after the number is ignored.
TEST(RawTcpPort, LeadingIntegerOfTheInstancesKeyElseZero) {
    TempDir folder;
    struct Case {
        std::string ini;
        std::string key;
        int32_t port;
    };
    const Case cases[] = {
        {"[raw_tcp]\nport1 = 5000\n", "port1", 5000},
        {"[raw_tcp]\nport1 = 5000\n", "port2", 0},  // missing key
        {"[raw_tcp]\nport2=6000 ; the second\n", "port2", 6000},
        {"[raw_tcp]\nport1 = 70000\n", "port1", 70000},
        {"[raw_tcp]\nport1 = -1\n", "port1", -1},
        {"[raw_tcp]\nport1 = +12\n", "port1", 12},
        {"[raw_tcp]\nport1 = 5000abc\n", "port1", 5000},
        {"[raw_tcp]\nport1 = abc\n", "port1", 0},
        {"[raw_tcp]\nport1 =\n", "port1", 0},
        {"[raw_tcp]\nport1 = 99999999999\n", "port1", INT_MAX},
        {"[raw_tcp]\nport1 = -99999999999\n", "port1", INT_MIN},
        {"[other]\nport1 = 5000\n", "port1", 0},  // missing section
        {"port1 = 5000\n", "port1", 0},
    };
    for (const Case& c : cases) {
        write_text(folder.file("TavrineCapturer.ini"), c.ini);
        EXPECT_EQ(StreamManager::rawTcpPort(folder.file("TavrineCapturer.ini"), c.key), c.port) << c.ini;
    }
    // A missing file and an empty path both give 0 rather than failing.
    EXPECT_EQ(StreamManager::rawTcpPort(folder.file("missing.ini"), "port1"), 0);
    EXPECT_EQ(StreamManager::rawTcpPort("", "port1"), 0);
}

// intValue skips leading whitespace, accepts a single sign only directly before the digits, stops
// at the first non-digit and saturates, so 2147483648 reads as INT_MAX.
TEST(IntValue, ReadsLikeThePlatformsIntValue) {
    EXPECT_EQ(StreamManager::intValue(" \t\n42"), 42);
    EXPECT_EQ(StreamManager::intValue("- 5"), 0);
    EXPECT_EQ(StreamManager::intValue("--5"), 0);
    EXPECT_EQ(StreamManager::intValue("2147483647"), INT_MAX);
    EXPECT_EQ(StreamManager::intValue("2147483648"), INT_MAX);
    EXPECT_EQ(StreamManager::intValue("-2147483648"), INT_MIN);
    EXPECT_EQ(StreamManager::intValue("007"), 7);
    EXPECT_EQ(StreamManager::intValue("1.9"), 1);
}

// Instance 0 registers its port as free_port and instance 1 as professional_port, with the other
// field 0; each one listens on its port and logs into its own CaptureN folder.
TEST_F(StreamManagerStartUp, EachInstanceRegistersItsPortInItsOwnField) {
    const unsigned short port1 = free_port(), port2 = free_port();
    write_config("[raw_tcp]\nport1 = " + std::to_string(port1) + "\nport2 = " + std::to_string(port2) + "\n");
    for (uint64_t type : {0, 1}) {
        start(type);
        const local_service::register_capturer_port registered = registration();
        EXPECT_EQ(registered.free_port(), type == 0 ? port1 : 0);
        EXPECT_EQ(registered.professional_port(), type == 0 ? 0 : port2);
        EXPECT_TRUE(port_accepts(type == 0 ? port1 : port2));
        const std::string folder = config_folder() + (type == 0 ? "/Capture1" : "/Capture2");
        EXPECT_EQ(manager->logPath(), folder);
        EXPECT_TRUE(system_logged("logPath = " + folder));
        // Resetting the manager ends its link to the service without calling terminate, which the
        // check after the loop confirms.
        manager.reset();  // ends its link without ending the process
    }
    EXPECT_TRUE(terminate.calls().empty());
}

TEST_F(StreamManagerStartUp, PortTravelsAsItsLow16BitsAndAMissingKeyTakesAnyFreePort) {
    const unsigned short port = free_port();
    // 65536 + port is registered as port, because only the low 16 bits are sent.
    write_config("[raw_tcp]\nport1 = " + std::to_string(65536 + port) + "\n");
    start(0);
    EXPECT_EQ(registration().free_port(), port);
    manager.reset();

    // The ini has no port2, so instance 1 reads 0, binds any free port and registers the one it
    // got.
    start(1);  // no "port2": port 0, any free port, and that one is registered
    const int registered = registration().professional_port();
    EXPECT_GT(registered, 0);
    EXPECT_TRUE(port_accepts(static_cast<unsigned short>(registered)));
}

// An empty ini is enough for start-up: the paths come from the config folder, shared memory is set
// up, and one display reconfiguration callback is added.
TEST_F(StreamManagerStartUp, BuildsItsPathsLogsItsStepsAndRegistersForDisplaysAndTermination) {
    write_config("");
    start(0);
    EXPECT_EQ(manager->tavrineConfig(), config_folder());
    EXPECT_EQ(EXTERN_CONFIG_PATH, config_folder() + "/config.json");
    EXPECT_EQ(manager->tavrineCaptureConfigFile(), config_folder() + "/TavrineCapturer.ini");
    EXPECT_TRUE(system_logged("EXTERN_CONFIG_PATH = " + config_folder() + "/config.json"));
    EXPECT_TRUE(system_logged("initShm"));
    EXPECT_NE(manager->controlEventManager()->sharedData(), nullptr);
    registration();

    const std::vector<std::string> lines = run_log("Capture1");
    // initShm begin, initShm end and capture start are all logged at Debug level from initWith: in
    // Capture1's run.log.
    for (const char* message : {"initShm begin", "initShm end", "capture start"}) {
        EXPECT_TRUE(has_line(lines, {"|    Debug |", "| StreamManager:-[StreamManager initWith:]:", message}))
            << message;
    }
    // The display callback is added once at start-up and removed again when the manager is
    // destroyed.
    EXPECT_EQ(roles->simulation.displays->callback_count(), 1u);
    manager.reset();
    EXPECT_EQ(roles->simulation.displays->callback_count(), 0u);
    EXPECT_TRUE(system_logged("CaptureManager dealloc"));
}

// Without any configuration the instance still creates its Capture2 log folder, but finding no
// service port it terminates with status 0 and skips the exit handlers.
TEST_F(StreamManagerStartUp, AMissingConfigurationFolderGetsItsLogFolderAndTheLinkEndsTheProcess) {
    start(1);
    EXPECT_TRUE(std::filesystem::is_directory(config_folder() + "/Capture2"));
    ASSERT_TRUE(terminate.wait_for(1));  // no config.json: no service port
    EXPECT_EQ(terminate.calls()[0].status, 0);
    EXPECT_FALSE(terminate.calls()[0].run_exit_handlers);
    EXPECT_TRUE(has_line(run_log("Capture2"), {"can not load service port"}));
}

// stopCapture is not logged while the link is up; closing it from the service side stops capture
// and terminates with 0, again without exit handlers.
TEST_F(StreamManagerStartUp, ALostLinkStopsCaptureBeforeTheProcessEnds) {
    write_config("");
    start(0);
    registration();
    EXPECT_FALSE(system_logged("stopCapture"));
    service.close_link();
    ASSERT_TRUE(terminate.wait_for(1));
    EXPECT_EQ(terminate.calls()[0].status, 0);
    EXPECT_FALSE(terminate.calls()[0].run_exit_handlers);
    EXPECT_TRUE(system_logged("stopCapture"));
}

// Unset, empty and relative HOME each leave every path empty, log why, and end through terminate
// once per round; the working directory must stay empty, so nothing is written relative to it.
TEST_F(StreamManagerStartUp, WithoutAnAbsoluteHomeItRunsWithoutTheConfigurationFolder) {
    TempDir cwd;
    WorkingDirectory inside(cwd.path());
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value == nullptr) {
            ::unsetenv("HOME");
        } else {
            ::setenv("HOME", value, 1);
        }
        // Terminate calls pile up across rounds, so each round waits for exactly one more than
        // before.
        const size_t ended = terminate.calls().size();
        start(0);
        EXPECT_TRUE(system_logged("HOME is not an absolute path; running without the configuration folder"));
        EXPECT_EQ(manager->tavrineConfig(), "");
        EXPECT_EQ(manager->logPath(), "");
        EXPECT_EQ(EXTERN_CONFIG_PATH, "");
        ASSERT_TRUE(terminate.wait_for(ended + 1));
        EXPECT_TRUE(log.contains("can not load service port"));
        manager.reset();
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// A SIGTERM sent to the test's own process stops capture and terminates with run_exit_handlers
// set, unlike a lost link; the main loop runs on its own thread and the application is started
// before the host is.
TEST_F(StreamManagerStartUp, ATerminateSignalStopsCaptureThenEndsThroughExit) {
    write_config("");
    std::thread loop([this] { roles->main_loop->run(); });
    ASSERT_TRUE(roles->process_control->start_application());
    start(0);
    registration();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(terminate.wait_for(1));
    EXPECT_EQ(terminate.calls()[0].status, 0);
    EXPECT_TRUE(terminate.calls()[0].run_exit_handlers);
    EXPECT_TRUE(system_logged("stopCapture"));
    roles->main_loop->stop();
    loop.join();
}

// Calls made through AVManager reach StreamManager: the header request clears the headers while no
// display is built yet, and a data start fails with "captures count is NULL" in run.log.
TEST_F(StreamManagerStartUp, CallbacksReachTheStreamManager) {
    write_config("");
    start(0);
    registration();
    AVManager& av = *manager->avManager();

    std::vector<std::vector<unsigned char>> headers = {{1}};
    EXPECT_TRUE(av.do_get_video_headers(headers));
    EXPECT_TRUE(headers.empty());  // no display built yet

    std::vector<data_switch_t> switches(1);
    EXPECT_FALSE(av.do_data_start(switches));
    EXPECT_TRUE(has_line(run_log("Capture1"),
                         {"|    Error |", "-[StreamManager dataStart:]", "captures count is NULL"}));

    // Data stop succeeds and stops capture, and do_exit returns true without terminating the
    // process.
    EXPECT_TRUE(av.do_data_stop(switches));
    EXPECT_TRUE(system_logged("stopCapture"));
    EXPECT_TRUE(system_logged("data_stop"));
    EXPECT_TRUE(av.do_exit());
    EXPECT_TRUE(terminate.calls().empty());
}

}  // namespace
