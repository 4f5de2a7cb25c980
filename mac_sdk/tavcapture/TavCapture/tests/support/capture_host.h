#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_CAPTURE_HOST_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_CAPTURE_HOST_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/AVManager.h"
#include "support/host_fixture.h"
#include "test_support/control_steps.h"
#include "test_support/test_controller.h"

// A cursor message (0x64) as a controller reads it.
struct cursor_message_t {
    uint32_t x_hotspot, y_hotspot, width, height, data_size;
    uint16_t x_position, y_position;
    uint8_t state;
    bytes_t png;
};

bool parse_cursor(const bytes_t& body, cursor_message_t& message);
// Decodes the PNG into 8-bit RGBA pixels and checks its size.
::testing::AssertionResult decodes_to(const bytes_t& png, uint32_t width, uint32_t height,
                                      std::vector<uint8_t>& rgba);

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
    // Starts the host on one 320x240 display with its own encoder of that
    // setting and switches the display's video on: 30 frames a second, 1000
    // kbit/s, H.264 or HEVC.
    void start_encoded_video(const std::string& encoder, bool h265);
    // Sends video parameters and returns the records of the reply (empty
    // when none came).
    std::vector<video_reply_t> set_video_params(const std::vector<video_request_t>& requests);
    // Sends data start with the video switch of each display and waits for
    // its reply, which the host sends once it has run the data start.
    void start_video(const std::vector<bool>& video);
    // The next video message of that display within the time (scaled for
    // the build), skipping those of other displays.
    bool next_video(uint32_t index, video_message_t& message, int timeout_ms = MUST_HAPPEN_MS);
    // Returns once every message the host sent before this call has arrived:
    // the reply to a request sent now leaves after them.
    void wait_for_sent();
    // Drops every message of that type sent before this call.
    void drop_sent_so_far(uint8_t type);
    Platform::ScreenStreamSimulation& streams() { return *roles->simulation.screen_streams; }
    Platform::DisplaySimulation& displays() { return *roles->simulation.displays; }

    unsigned short port = 0;
    std::unique_ptr<TestController> controller;
};

#endif
