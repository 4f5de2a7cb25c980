// Runs the host executable as its own process, beside the demo local service.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_host.h"
#include "test_support/child_process.h"
#include "test_support/host_process.h"
#include "test_support/loopback.h"
#include "test_support/temp_dir.h"

namespace {

// Capture start and the video parameters of the one display: what comes
// before its video is switched on.
void ask_for_video(TestController& controller) {
    // The ASSERTs here only return from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well; a capture start answered with anything but 1 ends it there.
    ASSERT_EQ(capture_start(controller), 1);
    bytes_t reply;
    // The request carries one default video_request_t, and only the arrival of a reply of the same
    // type matters; its content is not checked.
    ASSERT_TRUE(controller.send(0x45, video_records({video_request_t{}})));
    ASSERT_TRUE(controller.wait_message(0x45, reply));
}

// The demo scripts are found under the source root the build supplies.
const std::string ROOT = TAVRINE_SOURCE_ROOT;

// A headless display whose screen content query never answers: switching its video on makes the
// host wait for that query, log its timeout, stop capture and exit with status 0 on its own.
TEST(HostProcess, AScreenContentQueryWithoutAnswerStopsCaptureThenEndsTheProcessWithStatusZero) {
    TempDir demo;
    const std::string port_file = demo.file("service.port");
    ChildProcess service({TAVRINE_PYTHON, ROOT + "/scripts/demo/local_service.py", "--port-file", port_file},
                         {{"PYTHONPATH", TAVRINE_PROTOCOL_PYTHON_DIR}});
    // The port file is read only after this line appears, so the service has had the chance to
    // write it; a missing or empty file leaves service_port at 0.
    ASSERT_TRUE(service.wait_output("listening on 127.0.0.1:")) << service.output();
    int service_port = 0;
    std::ifstream(port_file) >> service_port;
    // A loopback port that is free now becomes the host's raw TCP port, handed to the config
    // writer beside the service's port.
    const unsigned short port = free_port();
    ChildProcess writer({"/bin/bash", ROOT + "/scripts/demo/write_config", demo.file("home"),
                         std::to_string(service_port), std::to_string(port)});
    ASSERT_EQ(writer.wait_exit(), 0) << writer.output();

    // Empty TAVRINE_PLATFORM and DISPLAY, one 320x200 headless display and a screen content
    // setting of "never" give the host a display whose content query gets no answer, which the
    // run.log check below relies on.
    ChildProcess host({TAVRINE_HOST_BINARY, "port1"}, {{"HOME", demo.file("home")},
                                                       {"TAVRINE_PLATFORM", ""},
                                                       {"DISPLAY", ""},
                                                       {"TAVRINE_HEADLESS_DISPLAYS", "320x200"},
                                                       {"TAVRINE_HEADLESS_SCREEN_CONTENT", "never"}});
    // The controller connects only after the service has seen the host register, so the host is
    // running before login is tried.
    ASSERT_TRUE(service.wait_output("capture host registered")) << service.output() << host.output();
    std::unique_ptr<TestController> controller = logged_in_controller(port);
    ASSERT_TRUE(controller);
    ASSERT_NO_FATAL_FAILURE(ask_for_video(*controller));
    stream_switches_t video;
    video.video = true;
    // Nothing more is awaited after the switch: the host ending by itself is the outcome under
    // test.
    ASSERT_TRUE(controller->send(0x49, switch_records({video})));

    EXPECT_EQ(host.wait_exit(), 0) << host.output();
    const std::string output = host.output();
    EXPECT_NE(output.find("stopCapture"), std::string::npos) << output;  // the exit handler ran
    // The first instance, chosen by "port1", logs into Capture1.
    std::ifstream run_log(demo.file("home") + "/.config/TavrineHost/Capture1/run/run.log");
    const std::string logged((std::istreambuf_iterator<char>(run_log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("[SCShareableContent getShareableContentExcludingDesktopWindows] timeout"),
              std::string::npos);
    // The service is stopped last and must also end with status 0.
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
}

// Each case builds its own HostProcess, which ends with the loop iteration: "software" must open
// libx264, and an empty setting the VideoToolbox session.
TEST(HostProcess, TheVideoEncoderSettingChoosesTheEncoderOfTheSwitchedOnDisplay) {
    struct Case {
        const char* setting;
        const char* opened;  // what the chosen encoder logs as it opens
    };
    for (const Case& c :
         {Case{"software", "FFTEncoder open libx264"}, Case{"", "VTCompressionSessionCreate"}}) {
        SCOPED_TRACE(c.setting);
        HostProcess host(TAVRINE_HOST_BINARY, "320x200", {{"TAVRINE_VIDEO_ENCODER", c.setting}});
        ASSERT_TRUE(host.registered()) << host.process->output();
        std::unique_ptr<TestController> controller = logged_in_controller(host.port);
        ASSERT_TRUE(controller);
        ASSERT_NO_FATAL_FAILURE(ask_for_video(*controller));
        stream_switches_t video;
        video.video = true;
        // An accepted data start returns a non-empty answer; only after that does the chosen
        // encoder open and log.
        ASSERT_FALSE(data_start(*controller, {video}).empty());
        EXPECT_TRUE(host.process->wait_output(c.opened)) << host.process->output();
    }
}

// The setting is matched exactly, so "Software" with a capital letter is refused, and the process
// exits with 1 and quotes the value, with no service or config present.
TEST(HostProcess, AnUnknownVideoEncoderSettingEndsTheProcessWithStatusOne) {
    TempDir home;
    ChildProcess host(
        {TAVRINE_HOST_BINARY, "port1"},
        {{"HOME", home.path()}, {"TAVRINE_PLATFORM", ""}, {"TAVRINE_VIDEO_ENCODER", "Software"}});
    EXPECT_EQ(host.wait_exit(), 1);
    EXPECT_NE(host.output().find("unknown video encoder \"Software\""), std::string::npos) << host.output();
}

}  // namespace
