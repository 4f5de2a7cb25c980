// Runs the pieces of scripts/run the way CI can: the demo local service, the
// configuration writer and the host executable, without installing or
// building anything.
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support/child_process.h"
#include "test_support/control_steps.h"
#include "test_support/loopback.h"
#include "test_support/temp_dir.h"

namespace {

// The demo scripts are located under the build-supplied source root.
const std::string ROOT = TAVRINE_SOURCE_ROOT;

// The port the demo service wrote into the file, 0 until it is there.
int service_port(const std::string& port_file) {
    // The stream extraction fails on a missing or empty file, so the initial 0 is what is returned
    // until the service has written its port.
    int port = 0;
    std::ifstream(port_file) >> port;
    return port;
}

// Runs the demo service, the config writer and the host as separate processes, then checks that
// the host registers, that a controller logs in and starts capture, and that SIGTERM stops capture
// and closes every link.
TEST(RunScriptPieces, HostRegistersWithTheDemoServiceTakesAControllerAndStopsOnSigterm) {
    TempDir demo;
    const std::string port_file = demo.file("service.port");
    ChildProcess service({TAVRINE_PYTHON, ROOT + "/scripts/demo/local_service.py", "--port-file", port_file},
                         {{"PYTHONPATH", TAVRINE_PROTOCOL_PYTHON_DIR}});
    ASSERT_TRUE(service.wait_output("listening on 127.0.0.1:")) << service.output();
    const int port = service_port(port_file);
    ASSERT_GT(port, 0);

    // This port goes into the config as the host's raw TCP port and reappears in the registration
    // line below.
    const unsigned short raw_tcp_port = free_port();
    ChildProcess writer({"/bin/bash", ROOT + "/scripts/demo/write_config", demo.file("home"),
                         std::to_string(port), std::to_string(raw_tcp_port)});
    ASSERT_EQ(writer.wait_exit(), 0) << writer.output();

    ChildProcess host({TAVRINE_HOST_BINARY, "port1"},
                      {{"HOME", demo.file("home")}, {"TAVRINE_PLATFORM", ""}, {"DISPLAY", ""}});
    // Registration names the first instance with its argument, port1, and the raw TCP port read
    // from the written config.
    const std::string registered =
        "capture host registered: first instance (port1) on 127.0.0.1:" + std::to_string(raw_tcp_port);
    ASSERT_TRUE(service.wait_output(registered)) << service.output() << host.output();

    uint32_t access_key = 0;
    std::unique_ptr<TestController> controller = logged_in_controller(raw_tcp_port, &access_key);
    ASSERT_TRUE(controller);
    // A capture start answered with 1 is accepted, and the service then counts one controller in
    // control.
    EXPECT_EQ(capture_start(*controller), 1);  // accepted
    EXPECT_TRUE(service.wait_output("controllers in control: 1")) << service.output();

    // On SIGTERM the host exits with 0 after stopCapture, and both the controller's connection and
    // the host's link to the service close.
    ASSERT_TRUE(host.signal(SIGTERM));
    EXPECT_EQ(host.wait_exit(), 0) << host.output();
    EXPECT_NE(host.output().find("stopCapture"), std::string::npos) << host.output();
    EXPECT_TRUE(controller->wait_closed());
    EXPECT_TRUE(service.wait_output("capture host disconnected")) << service.output();

    // The first instance's run.log lives under Capture1 in the demo home and must record the
    // capture start.
    std::ifstream run_log(demo.file("home") + "/.config/TavrineHost/Capture1/run/run.log");
    const std::string logged((std::istreambuf_iterator<char>(run_log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("capture start"), std::string::npos);

    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
}

// 0, 65536, non-digits and an empty value each make the writer exit with 2 and print usage; a
// valid port is written as port1, and port2 is set to the next number.
TEST(RunScriptPieces, ConfigWriterRefusesWhatIsNotAPort) {
    TempDir demo;
    for (const char* bad : {"0", "65536", "abc", ""}) {
        ChildProcess writer(
            {"/bin/bash", ROOT + "/scripts/demo/write_config", demo.file("home"), "4000", bad});
        EXPECT_EQ(writer.wait_exit(), 2) << bad;
        EXPECT_NE(writer.output().find("usage:"), std::string::npos);
    }
    ChildProcess writer(
        {"/bin/bash", ROOT + "/scripts/demo/write_config", demo.file("home"), "4000", "40001"});
    ASSERT_EQ(writer.wait_exit(), 0) << writer.output();
    std::ifstream ini(demo.file("home") + "/.config/TavrineHost/TavrineCapturer.ini");
    const std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    // 40001 gives port1 = 40001 and port2 = 40002 in the [raw_tcp] section.
    EXPECT_NE(text.find("[raw_tcp]\nport1 = 40001\nport2 = 40002\n"), std::string::npos) << text;
}

}  // namespace
