#ifndef TEST_SUPPORT_CONTROLLER_STEPS_H
#define TEST_SUPPORT_CONTROLLER_STEPS_H

// The steps a controller takes over raw TCP to log in, get into control and
// receive media, written byte by byte like the test controller itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/test_controller.h"

// One data_switch_t as a controller writes it.
struct stream_switches_t {
    uint32_t index = 0;
    bool audio = false;
    bool video = false;
    bool cursor = false;
    bool control = false;
    bool clip_in = false;
    bool clip_out = false;
};
bytes_t switch_records(const std::vector<stream_switches_t>& streams);
// All switches of stream 0 on.
stream_switches_t all_on();
// Stream 0 with that one switch on, or with every switch on but that one.
stream_switches_t only_on(bool stream_switches_t::*which);
stream_switches_t all_on_but(bool stream_switches_t::*which);

// The result byte of the reply to capture start (0x46) or stop (0x4B); -1
// when no reply came.
int capture_start(TestController& controller);
int capture_stop(TestController& controller);
// Sends data start (0x49) or stop (0x4A) and returns the reply's body.
bytes_t data_start(TestController& controller, const std::vector<stream_switches_t>& streams);
bytes_t data_stop(TestController& controller, const std::vector<stream_switches_t>& streams);
// Sends n video parameter records (0x45) and waits for the reply.
bool video_params(TestController& controller, unsigned int count);
// Opens every channel of the session on this connection; false when one is refused.
bool open_channels(TestController& controller, uint32_t access_key);

// Logs in over raw TCP with the credential and opens all channels; null when
// anything failed.
std::unique_ptr<TestController> logged_in_controller(unsigned short port, uint32_t* access_key = nullptr,
                                                     const std::string& credential = "");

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

// A message with a packet header (time, index, length) before its payload,
// as control (0x81) and microphone (0x61) messages carry; the length field
// is the payload's size unless given.
bytes_t control_message(const bytes_t& payload, uint32_t length);
bytes_t control_message(const bytes_t& payload);

#endif
