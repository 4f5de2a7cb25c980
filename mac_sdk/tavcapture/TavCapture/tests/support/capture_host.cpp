/*
 * Helpers for tests that drive an in-process capture host through a logged-in controller.
 * parse_cursor and decodes_to read a cursor message's fixed record and check its PNG. The fixture
 * builds a session step by step: start_host brings the host up and logs the controller in,
 * set_video_params sends the video parameters (0x45), start_video sends data start, and
 * next_video, wait_for_sent and drop_sent_so_far read or discard what has reached the shared
 * controller. start_streaming and start_encoded_video chain these steps, and every later step uses
 * the controller that start_host sets.
 */
#include "support/capture_host.h"

#include <png.h>

#include <chrono>
#include <cstring>

namespace {

// Fixed part of a cursor message: five 32-bit fields (20 bytes), two 16-bit positions (4 bytes)
// and the state byte (1 byte). The PNG follows it.
const size_t CURSOR_RECORD_SIZE = 25;

}  // namespace

bool parse_cursor(const bytes_t& body, cursor_message_t& message) {
    if (body.size() < CURSOR_RECORD_SIZE) {
        return false;
    }
    message.x_hotspot = get_u32(body, 0);
    message.y_hotspot = get_u32(body, 4);
    message.width = get_u32(body, 8);
    message.height = get_u32(body, 12);
    message.data_size = get_u32(body, 16);
    // Positions are read big-endian by hand: the bytes 0x01 0x40 give 320.
    message.x_position = uint16_t(body[20] << 8 | body[21]);
    message.y_position = uint16_t(body[22] << 8 | body[23]);
    message.state = body[24];
    // Everything after the record is the image and may be empty. A 25-byte body gives an empty
    // png, which next_cursor_image skips.
    message.png.assign(body.begin() + CURSOR_RECORD_SIZE, body.end());
    return true;
}

::testing::AssertionResult decodes_to(const bytes_t& png, uint32_t width, uint32_t height,
                                      std::vector<uint8_t>& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return ::testing::AssertionFailure() << "not a PNG";
    }
    // libpng converts whatever the file holds to 4 bytes per pixel, so rgba ends up width × height
    // × 4 bytes long.
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format, so it must come after the format is set.
    rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return ::testing::AssertionFailure() << "the PNG does not decode";
    }
    // Size is checked only after decoding, so rgba holds the pixels even when this check fails.
    if (image.width != width || image.height != height) {
        return ::testing::AssertionFailure() << "a PNG of " << image.width << " x " << image.height;
    }
    return ::testing::AssertionSuccess();
}

void CaptureHostFixture::start_host(const std::string& displays, const std::string& screen_content) {
    use_platform(displays, screen_content);
    port = free_port();
    // The free port becomes the raw TCP listener's port1, and the controller connects to that same
    // port.
    write_config("[raw_tcp]\nport1 = " + std::to_string(port) + "\n");
    run_main_loop();
    start(0);
    registration();
    controller = logged_in_controller(port);
    ASSERT_TRUE(controller);
    ASSERT_EQ(capture_start(*controller), 1);
}

void CaptureHostFixture::start_streaming(const std::string& displays, size_t count, uint32_t frame_rate) {
    start_host(displays);
    // One request per display, all at the same frame rate. A reply with `count` records means the
    // host answered for every display.
    ASSERT_EQ(set_video_params(std::vector<video_request_t>(count, video_request_t{frame_rate})).size(),
              count);
    ASSERT_NO_FATAL_FAILURE(start_video(std::vector<bool>(count, true)));
    video_message_t message;
    // Waiting on the last display (index count-1) consumes and drops any earlier displays'
    // messages that arrive before it.
    ASSERT_TRUE(next_video(uint32_t(count - 1), message));
}

void CaptureHostFixture::start_encoded_video(const std::string& encoder, bool h265) {
    real_encoders = true;
    encoder_setting = encoder;
    start_host("320x240");
    video_request_t request;
    request.frame_rate = 30;
    request.bitrate = 1000;
    request.h265 = h265;
    ASSERT_EQ(set_video_params({request}).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(start_video({true}));
}

std::vector<video_reply_t> CaptureHostFixture::set_video_params(
    const std::vector<video_request_t>& requests) {
    bytes_t reply;
    // 0x45 is both the request type and the reply type. A failed send and a missing reply both
    // give an empty vector.
    if (!controller->send(0x45, video_records(requests)) || !controller->wait_message(0x45, reply)) {
        return {};
    }
    return video_replies(reply);
}

void CaptureHostFixture::start_video(const std::vector<bool>& video) {
    std::vector<stream_switches_t> streams;
    for (size_t i = 0; i < video.size(); ++i) {
        stream_switches_t stream;
        stream.index = uint32_t(i);
        stream.video = video[i];
        streams.push_back(stream);
    }
    // The reply comes once the host has run the data start.
    ASSERT_FALSE(data_start(*controller, streams).empty());
}

bool CaptureHostFixture::next_video(uint32_t index, video_message_t& message, int timeout_ms) {
    // Other displays' video may keep coming while this one sends nothing:
    // the limit is for this display's message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
    bytes_t body;
    // The loop ends at the scaled deadline or as soon as one wait sees no message. Messages for
    // other indices are consumed and lost.
    while (std::chrono::steady_clock::now() < deadline && controller->wait_message(0x62, body, timeout_ms)) {
        if (parse_video_message(body, message) && message.index == index) {
            return true;
        }
    }
    return false;
}

void CaptureHostFixture::wait_for_sent() {
    bytes_t reply;
    // The host replies to 0x48 only after everything it queued earlier, so its arrival marks that
    // all earlier messages are in.
    ASSERT_TRUE(controller->send(0x48, bytes_t(16, 0)));  // a video header request
    ASSERT_TRUE(controller->wait_message(0x48, reply));
}

void CaptureHostFixture::drop_sent_so_far(uint8_t type) {
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    bytes_t body;
    // A zero wait takes only what has already arrived, so messages sent after wait_for_sent are
    // kept.
    while (controller->wait_message(type, body, 0)) {
    }
}
