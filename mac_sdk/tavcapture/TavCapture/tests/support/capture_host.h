#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_CAPTURE_HOST_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_CAPTURE_HOST_H

#include <memory>
#include <string>
#include <vector>

#include "TavCapture/AVManager.h"
#include "support/host_fixture.h"
#include "test_support/control_steps.h"
#include "test_support/test_controller.h"

// A video parameter record as a controller writes it.
struct video_request_t {
    uint32_t frame_rate = 30;
    uint32_t bitrate = 2000;
    bool capture_cursor = false;
    bool h265 = false;
};

// What the host wrote back into a video parameter record.
struct video_reply_t {
    uint32_t frame_rate, bitrate, width1, height1, width2, height2;
    int32_t x1, y1, x2, y2;
    bool capture_cursor, h265;
};

// One video message (0x62) as a controller receives it.
struct video_message_t {
    uint32_t index = 0;
    bool key = false;
    bytes_t payload;
};

bytes_t video_records(const std::vector<video_request_t>& requests);
std::vector<video_reply_t> video_replies(const bytes_t& body);
bool parse_video_message(const bytes_t& body, video_message_t& message);
// The entries of a header list (0x48 reply, 0xC4 update).
std::vector<bytes_t> parse_header_list(const bytes_t& body);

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
