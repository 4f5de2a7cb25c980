/*
 * Runs the host executable as its own process and drives it through a controller over raw TCP.
 * start launches and logs in, stream sets the video parameters and switches streams on, and watch
 * decodes display 0's video. keyed_ and header_ carry state across watch calls, and stop_video
 * resets them so the next stream begins at a key frame. The remaining methods send input (0x81) or
 * read one message kind each: sound 0x61, cursor 0x64 and clipboard 0x82, each waiting at most
 * DEADLINE_MS.
 */
#include "support/end_to_end_fixture.h"

#include <vector>

#include "test_support/control_steps.h"

namespace {

// Each sound packet begins with a 16-byte header whose 32-bit value at offset 12 gives the payload
// length.
const size_t PACKET_DATA_SIZE = 16;

}  // namespace

bytes_t clipboard_text(const std::string& text) {
    bytes_t body;
    // The length counts the two zero bytes plus the text: "abc" gives 00 00 00 05 00 00 'a' 'b'
    // 'c'.
    put_u32(body, uint32_t(text.size() + 2));
    body.insert(body.end(), {0, 0});
    body.insert(body.end(), text.begin(), text.end());
    return body;
}

void EndToEndFixture::start(const std::string& displays,
                            const std::map<std::string, std::string>& environment, uint32_t width,
                            uint32_t height) {
    width_ = width;
    height_ = height;
    host.reset(new HostProcess(TAVRINE_HOST_BINARY, displays, environment));
    // On failure, the process's output is printed to show why.
    ASSERT_TRUE(host->registered()) << host->process->output();
    controller = logged_in_controller(host->port);
    ASSERT_TRUE(controller);
    ASSERT_EQ(capture_start(*controller), 1);
    EXPECT_EQ(reported_counts(host->service, 1), std::vector<int>{1});
}

void EndToEndFixture::stream(bool h265) {
    video_request_t request;
    request.capture_cursor = true;
    request.h265 = h265;
    bytes_t reply;
    ASSERT_TRUE(controller->send(0x45, video_records({request})));
    ASSERT_TRUE(controller->wait_message(0x45, reply, DEADLINE_MS));
    const std::vector<video_reply_t> replies = video_replies(reply);
    ASSERT_EQ(replies.size(), 1u);
    // The first reported size must match the size given to start.
    EXPECT_EQ(replies[0].width1, width_);
    EXPECT_EQ(replies[0].height1, height_);
    EXPECT_EQ(replies[0].h265, h265);
    ASSERT_FALSE(data_start(*controller, {all_on()}).empty());
}

bool EndToEndFixture::watch(VideoDecoder& decoder,
                            const std::function<bool(const decoded_picture_t&)>& wanted) {
    bytes_t body;
    video_message_t message;
    while (controller->wait_message(0x62, body, DEADLINE_MS)) {
        // Before the first key frame, a non-key message is a failure rather than being skipped. So
        // is any message for another display.
        if (!parse_video_message(body, message) || message.index != 0 || (!keyed_ && !message.key)) {
            ADD_FAILURE() << "not a video message of display 0 after a key frame";
            return false;
        }
        keyed_ = true;
        // Parameter sets alone make no picture: they go with the frame after them.
        bytes_t packet = std::move(header_);
        header_.clear();
        packet.insert(packet.end(), message.payload.begin(), message.payload.end());
        std::vector<decoded_picture_t> pictures;
        if (!decoder.decode(packet.data(), packet.size(), pictures)) {
            // A key message the decoder refuses is taken as parameter sets alone and kept to
            // prefix the next message. A refused non-key message ends the watch.
            if (message.key) {
                header_ = std::move(packet);
                continue;
            }
            ADD_FAILURE() << "the decoder refused a message";
            return false;
        }
        // Pictures from one packet are checked in order, and those after the first match are
        // dropped.
        for (const decoded_picture_t& picture : pictures) {
            if (wanted(picture)) {
                return true;
            }
        }
    }
    // Reached when no video message comes within DEADLINE_MS.
    return false;
}

void EndToEndFixture::stop_video() {
    stream_switches_t off = all_on();
    off.video = false;
    ASSERT_FALSE(data_start(*controller, {off}).empty());
    // What the host sent before its reply has come with it, and once the
    // video is off the session passes none: the queue holds the last of it.
    bytes_t body;
    while (controller->wait_message(0x62, body, 0)) {
    }
    // After this reset, the next watch again demands a key frame and holds no stale parameter
    // sets.
    keyed_ = false;
    header_.clear();
}

// The result reflects only the send, not any effect on the host.
bool EndToEndFixture::input(const bytes_t& record) { return controller->send(0x81, control_message(record)); }

::testing::AssertionResult EndToEndFixture::hear(AudioDecoder& audio, int count) {
    for (int i = 0; i < count; ++i) {
        bytes_t body;
        if (!controller->wait_message(0x61, body, DEADLINE_MS)) {
            return ::testing::AssertionFailure() << "no sound packet " << i;
        }
        // The body must be longer than the header, the length field must equal the payload size,
        // and the payload must decode. For example, a 116-byte body needs 100 at offset 12.
        if (body.size() <= PACKET_DATA_SIZE || get_u32(body, 12) != body.size() - PACKET_DATA_SIZE ||
            !audio.decode(body.data() + PACKET_DATA_SIZE, body.size() - PACKET_DATA_SIZE)) {
            return ::testing::AssertionFailure() << "sound packet " << i << " does not decode";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult EndToEndFixture::next_cursor_image(cursor_message_t& cursor) {
    bytes_t body;
    do {  // the cursor's image, not a record without one
        if (!controller->wait_message(0x64, body, DEADLINE_MS)) {
            return ::testing::AssertionFailure() << "no cursor image came";
        }
        if (!parse_cursor(body, cursor)) {
            return ::testing::AssertionFailure() << "a cursor message does not parse";
        }
    } while (cursor.png.empty());
    return ::testing::AssertionSuccess();
}

std::string EndToEndFixture::next_clipboard() {
    bytes_t body;
    // The minimum is 7 bytes: the length, two zero bytes and the closing NUL. The length excludes
    // its own 4 bytes, so "hi" arrives as 00 00 00 05 00 00 'h' 'i' 00.
    if (!controller->wait_message(0x82, body, DEADLINE_MS) || body.size() < 7 ||
        get_u32(body, 0) != body.size() - 4 || body[4] != 0 || body[5] != 0 || body.back() != 0) {
        return "(no clipboard text)";
    }
    // Takes the text between the two zero bytes and the closing NUL.
    return std::string(body.begin() + 6, body.end() - 1);
}
