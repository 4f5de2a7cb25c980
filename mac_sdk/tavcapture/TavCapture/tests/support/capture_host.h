#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_CAPTURE_HOST_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_CAPTURE_HOST_H

#include <memory>
#include <string>
#include <vector>

#include "TavCapture/AVManager.h"
#include "support/host_fixture.h"
#include "test_support/control_steps.h"
#include "test_support/test_controller.h"

// A capture host on the simulated machine, its main loop running, and a
// controller logged in over raw TCP with every channel open.
class CaptureHostFixture : public HostFixture {
protected:
    // Starts the first instance; the controller is then in control.
    void start_host(const std::string& displays, const std::string& screen_content = "");
    AVManager& av() { return *manager->avManager(); }
    // Starts the host with `count` displays of that list, sets the video
    // parameters at that frame rate and switches every display's video on;
    // returns once the last display's video reaches the controller.
    void start_streaming(const std::string& displays, size_t count, uint32_t frame_rate);
    // Sends video parameters and returns the records of the reply (empty
    // when none came).
    std::vector<video_reply_t> set_video_params(const std::vector<video_request_t>& requests);
    // Sends data start with the video switch of each display.
    void start_video(const std::vector<bool>& video);
    // The next video message of that display, skipping others.
    bool next_video(uint32_t index, video_message_t& message, int timeout_ms = 5000);
    Platform::ScreenStreamSimulation& streams() { return *roles->simulation.screen_streams; }
    Platform::DisplaySimulation& displays() { return *roles->simulation.displays; }

    unsigned short port = 0;
    std::unique_ptr<TestController> controller;
};

#endif
