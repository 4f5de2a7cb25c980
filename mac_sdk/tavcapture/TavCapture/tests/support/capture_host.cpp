#include "support/capture_host.h"

#include <gtest/gtest.h>

void CaptureHostFixture::start_host(const std::string& displays, const std::string& screen_content) {
    use_platform(displays, screen_content);
    port = free_port();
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
    ASSERT_EQ(set_video_params(std::vector<video_request_t>(count, video_request_t{frame_rate})).size(),
              count);
    start_video(std::vector<bool>(count, true));
    video_message_t message;
    ASSERT_TRUE(next_video(uint32_t(count - 1), message));
}

std::vector<video_reply_t> CaptureHostFixture::set_video_params(
    const std::vector<video_request_t>& requests) {
    bytes_t reply;
    if (!controller->send(0x45, video_records(requests)) || !controller->wait_message(0x45, reply, 10000)) {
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
    data_start(*controller, streams);
}

bool CaptureHostFixture::next_video(uint32_t index, video_message_t& message, int timeout_ms) {
    bytes_t body;
    while (controller->wait_message(0x62, body, timeout_ms)) {
        if (parse_video_message(body, message) && message.index == index) {
            return true;
        }
    }
    return false;
}
