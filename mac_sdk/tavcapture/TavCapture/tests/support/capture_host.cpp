#include "support/capture_host.h"

#include <gtest/gtest.h>

namespace {

const size_t VIDEO_PARAMS_SIZE = 52;
const size_t VIDEO_DATA_SIZE = 17;
const size_t PACKET_DATA_SIZE = 16;

int32_t get_i32(const bytes_t& in, size_t offset) { return static_cast<int32_t>(get_u32(in, offset)); }

}  // namespace

bytes_t video_records(const std::vector<video_request_t>& requests) {
    bytes_t body;
    for (const video_request_t& request : requests) {
        put_u32(body, request.frame_rate);
        put_u32(body, request.bitrate);
        body.resize(body.size() + 36, 0xAB);  // reserved, sizes and origins: the host writes them
        body.insert(body.end(), {0, uint8_t(request.capture_cursor), uint8_t(request.h265), 0, 0, 0, 0, 0});
    }
    return body;
}

std::vector<video_reply_t> video_replies(const bytes_t& body) {
    std::vector<video_reply_t> replies;
    for (size_t offset = 0; offset + VIDEO_PARAMS_SIZE <= body.size(); offset += VIDEO_PARAMS_SIZE) {
        video_reply_t reply;
        reply.frame_rate = get_u32(body, offset);
        reply.bitrate = get_u32(body, offset + 4);
        reply.width1 = get_u32(body, offset + 12);
        reply.height1 = get_u32(body, offset + 16);
        reply.width2 = get_u32(body, offset + 20);
        reply.height2 = get_u32(body, offset + 24);
        reply.x1 = get_i32(body, offset + 28);
        reply.y1 = get_i32(body, offset + 32);
        reply.x2 = get_i32(body, offset + 36);
        reply.y2 = get_i32(body, offset + 40);
        reply.capture_cursor = body[offset + 45] != 0;
        reply.h265 = body[offset + 46] != 0;
        replies.push_back(reply);
    }
    return replies;
}

bool parse_video_message(const bytes_t& body, video_message_t& message) {
    if (body.size() < VIDEO_DATA_SIZE || get_u32(body, 12) != body.size() - VIDEO_DATA_SIZE) {
        return false;
    }
    message.index = get_u32(body, 8);
    message.key = body[16] != 0;
    message.payload.assign(body.begin() + VIDEO_DATA_SIZE, body.end());
    return true;
}

std::vector<bytes_t> parse_header_list(const bytes_t& body) {
    std::vector<bytes_t> headers;
    for (size_t offset = 0; offset + PACKET_DATA_SIZE <= body.size();) {
        const size_t length = get_u32(body, offset + 12);
        offset += PACKET_DATA_SIZE;
        if (offset + length > body.size()) {
            break;
        }
        headers.emplace_back(body.begin() + offset, body.begin() + offset + length);
        offset += length;
    }
    return headers;
}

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

void CaptureHostFixture::start_encoded_video(const std::string& encoder, bool h265) {
    real_encoders = true;
    encoder_setting = encoder;
    start_host("320x240");
    video_request_t request;
    request.frame_rate = 30;
    request.bitrate = 1000;
    request.h265 = h265;
    ASSERT_EQ(set_video_params({request}).size(), 1u);
    start_video({true});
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
