/*
 * Builds and parses the byte bodies a raw-TCP controller exchanges with the host, and drives
 * request and reply steps through TestController. Each step sends one message type and waits for a
 * reply of that same type with wait_message. A failed send or a missing reply turns into -1, an
 * empty body or false. logged_in_controller needs the login to succeed before open_channels walks
 * channels 0 to 4 in order. The record builders write fields with put_u32 and put_u64, and the
 * parsers read them back at fixed offsets.
 */
#include "test_support/controller_steps.h"

namespace {

// Fixed sizes. A video parameter record is 52 bytes: 4 rate, 4 bitrate, 36 reserved and 8 flag
// bytes. A video message header is 17 bytes, with the key flag at offset 16. A packet header is 16
// bytes: 8 time, 4 index and 4 length.
const size_t VIDEO_PARAMS_SIZE = 52;
const size_t VIDEO_DATA_SIZE = 17;
const size_t PACKET_DATA_SIZE = 16;

// Reinterprets the unsigned field as signed, so a value written as negative reads back negative.
int32_t get_i32(const bytes_t& in, size_t offset) { return static_cast<int32_t>(get_u32(in, offset)); }

// Sends a 12-byte zero body and expects a 12-byte reply of the same type; the result is byte 8 of
// it. A failed send, no reply or a reply of any other size gives -1.
int result_of(TestController& controller, uint8_t type) {
    bytes_t reply;
    if (!controller.send(type, bytes_t(12, 0)) || !controller.wait_message(type, reply) ||
        reply.size() != 12) {
        return -1;
    }
    return reply[8];
}

// On a failed send or no reply the body is cleared, so callers see an empty vector rather than
// partial data.
bytes_t switches_reply(TestController& controller, uint8_t type,
                       const std::vector<stream_switches_t>& streams) {
    bytes_t reply;
    if (!controller.send(type, switch_records(streams)) || !controller.wait_message(type, reply)) {
        reply.clear();
    }
    return reply;
}

}  // namespace

// Each stream becomes 12 bytes: the index as a u32, six switch bytes (audio, video, cursor,
// control, clip_in, clip_out), then two 0xEE padding bytes. For example, two streams give a
// 24-byte body.
bytes_t switch_records(const std::vector<stream_switches_t>& streams) {
    bytes_t body;
    for (const stream_switches_t& s : streams) {
        put_u32(body, s.index);
        body.insert(body.end(), {uint8_t(s.audio), uint8_t(s.video), uint8_t(s.cursor), uint8_t(s.control),
                                 uint8_t(s.clip_in), uint8_t(s.clip_out), 0xEE, 0xEE});
    }
    return body;
}

stream_switches_t all_on() { return {0, true, true, true, true, true, true}; }

// Starts from the default record, which has index 0 and every switch false, and sets the member
// the pointer names. For example, only_on(&stream_switches_t::video) turns on video alone.
stream_switches_t only_on(bool stream_switches_t::*which) {
    stream_switches_t stream;
    stream.*which = true;
    return stream;
}

stream_switches_t all_on_but(bool stream_switches_t::*which) {
    stream_switches_t stream = all_on();
    stream.*which = false;
    return stream;
}

int capture_start(TestController& controller) { return result_of(controller, 0x46); }

int capture_stop(TestController& controller) { return result_of(controller, 0x4B); }

bytes_t data_start(TestController& controller, const std::vector<stream_switches_t>& streams) {
    return switches_reply(controller, 0x49, streams);
}

bytes_t data_stop(TestController& controller, const std::vector<stream_switches_t>& streams) {
    return switches_reply(controller, 0x4A, streams);
}

// The body is count zeroed 52-byte records, and the reply must have the same size; count 2 sends
// and expects 104 bytes. The reply's contents are not checked.
bool video_params(TestController& controller, unsigned int count) {
    bytes_t reply;
    return controller.send(0x45, bytes_t(52 * count, 0)) && controller.wait_message(0x45, reply) &&
           reply.size() == 52 * count;
}

// Channels 0 to 4 are opened in order, and each reply must echo the access key. The first refusal
// or mismatch stops the loop, leaving earlier channels open.
bool open_channels(TestController& controller, uint32_t access_key) {
    for (uint8_t channel = 0; channel < 5; ++channel) {
        uint32_t reply_key = 0;
        if (!controller.open_channel(access_key, channel, reply_key) || reply_key != access_key) {
            return false;
        }
    }
    return true;
}

// A login key of 0 counts as failure. The out parameter is written only after every step
// succeeded, so on a null result it keeps its old value.
std::unique_ptr<TestController> logged_in_controller(unsigned short port, uint32_t* access_key,
                                                     const std::string& credential) {
    auto controller = TestController::connect(TestController::transport_t::raw_tcp, port);
    if (!controller) {
        return nullptr;
    }
    const uint32_t key = controller->login(credential);
    if (key == 0 || !open_channels(*controller, key)) {
        return nullptr;
    }
    if (access_key != nullptr) {
        *access_key = key;
    }
    return controller;
}

bytes_t video_records(const std::vector<video_request_t>& requests) {
    bytes_t body;
    for (const video_request_t& request : requests) {
        put_u32(body, request.frame_rate);
        put_u32(body, request.bitrate);
        // The 36 bytes after rate and bitrate are filled with 0xAB, so a field the host left
        // untouched reads back as 0xABABABAB rather than zero.
        body.resize(body.size() + 36, 0xAB);  // reserved, sizes and origins: the host writes them
        // Flag bytes: offset 44 is zero, 45 is the cursor flag and 46 is h265, followed by five
        // zeros. video_replies reads the flags at these same offsets.
        body.insert(body.end(), {0, uint8_t(request.capture_cursor), uint8_t(request.h265), 0, 0, 0, 0, 0});
    }
    return body;
}

// Only whole 52-byte records are read, and a trailing partial record is ignored. The field at
// offset 8 is skipped, so width1 starts at 12, and the signed origins sit at 28 to 40.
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
    // Valid only when the body is at least 17 bytes and the length at offset 12 equals the bytes
    // after the header. For example, a 27-byte body needs length 10.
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
    // Each entry is a 16-byte packet header whose length at offset 12 sizes the data that follows.
    // Parsing stops at the first entry whose data would run past the end, and trailing bytes
    // shorter than a header are ignored.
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

// The header is time 1 as a u64, index 0, then the length. A length that differs from
// payload.size() makes the header disagree with the payload that follows.
bytes_t control_message(const bytes_t& payload, uint32_t length) {
    bytes_t body;
    put_u64(body, 1);
    put_u32(body, 0);
    put_u32(body, length);
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

bytes_t control_message(const bytes_t& payload) {
    return control_message(payload, static_cast<uint32_t>(payload.size()));
}
