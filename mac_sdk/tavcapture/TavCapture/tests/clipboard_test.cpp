// test-labels: tsan
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>

#include "TavCapture/ClipboardSync.h"
#include "support/capture_host.h"
#include "test_support/eventually.h"

namespace {

const uint32_t LIMIT = ClipboardSync::CLIPBOARD_DATA_LIMIT;
const char* const TOO_LARGE = "clipboard data too large，maximum supported size";
const char* const SIZE_INVALID = "clipboard data size  invalid";

bytes_t plain(const std::string& text) {
    bytes_t payload(text.size() + 2, 0);
    std::copy(text.begin(), text.end(), payload.begin() + 2);
    return payload;
}

// The LZ4 form announcing `announced` bytes for the packed text.
bytes_t packed(const std::string& text, uint32_t announced) {
    bytes_t payload{0, 1};
    put_u32(payload, announced);
    std::vector<char> block(LZ4_compressBound(int(text.size())));
    const int size = LZ4_compress_default(text.data(), block.data(), int(text.size()), int(block.size()));
    payload.insert(payload.end(), block.begin(), block.begin() + size);
    return payload;
}

bytes_t packed(const std::string& text) { return packed(text, uint32_t(text.size())); }

// A capture host whose controller receives and sends clipboard data.
class Clipboard : public CaptureHostFixture {
protected:
    void SetUp() override {
        CaptureHostFixture::SetUp();
        start_host("640x360");
        // The session keeps switches for as many streams as the video parameters name.
        ASSERT_EQ(set_video_params({video_request_t()}).size(), 1u);
        stream_switches_t stream;
        stream.clip_in = stream.clip_out = true;
        ASSERT_FALSE(data_start(*controller, {stream}).empty());
    }

    Platform::PasteboardSimulation& outside() { return *roles->simulation.pasteboard; }
    Platform::Pasteboard& pasteboard() { return *roles->pasteboard; }
    std::string text() {
        std::string value;
        EXPECT_TRUE(pasteboard().text(value));
        return value;
    }
    // One poll, on the main thread as its timer runs it.
    void poll() {
        roles->main_loop->post_and_wait([this] { manager->listenClipboardData(); });
    }
    bool receive(const bytes_t& payload) {
        return manager->recv_clipboard_data(payload.data(), int32_t(payload.size()));
    }
    // The payload of the next clipboard message, after its length.
    bool next_clipboard(bytes_t& payload) {
        bytes_t body;
        if (!controller->wait_message(0x82, body) || body.size() < 4 || get_u32(body, 0) != body.size() - 4) {
            return false;
        }
        payload.assign(body.begin() + 4, body.end());
        return true;
    }
};

TEST_F(Clipboard, PayloadsAreWrittenTakenOrRefusedByTheirForm) {
    struct case_t {
        const char* name;
        bytes_t payload;
        bool taken;
        const char* written;  // null: the pasteboard keeps what it had
        const char* logged;
    };
    const std::string hello = "h\xC3\xA9llo";
    const case_t cases[] = {
        {"empty text", {0, 0, 0}, true, "", nullptr},
        {"text without NUL", plain(hello), true, "h\xC3\xA9llo", nullptr},
        {"text cut at its NUL", plain(std::string("ab\0cd", 5)), true, "ab", nullptr},
        {"unknown compression", {0, 2, 'x'}, true, nullptr, nullptr},
        {"unknown first byte", {1, 0, 'x'}, true, nullptr, nullptr},
        {"not UTF-8", plain("a\xFF"), false, nullptr, "text is null"},
        {"two bytes", {0, 0}, false, nullptr, SIZE_INVALID},
        {"LZ4, exact size", packed(hello), true, "h\xC3\xA9llo", nullptr},
        {"LZ4, cut at its NUL", packed(std::string("ab\0cd", 5)), true, "ab", nullptr},
        {"LZ4, size one more", packed(hello, uint32_t(hello.size() + 1)), true, nullptr, nullptr},
        {"LZ4, size one less", packed(hello, uint32_t(hello.size() - 1)), true, nullptr, nullptr},
        {"LZ4, not UTF-8", packed("a\xFF"), false, nullptr, "text is null"},
        {"LZ4, no room for the size", {0, 1, 0, 0, 5}, false, nullptr, SIZE_INVALID},
        {"LZ4, size past the limit", packed(hello, LIMIT + 1), true, nullptr, TOO_LARGE},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        outside().copy_text("before");
        EXPECT_EQ(receive(c.payload), c.taken);
        EXPECT_EQ(text(), c.written != nullptr ? c.written : "before");
        if (c.logged != nullptr) {
            EXPECT_TRUE(eventually([&] { return run_logged(c.logged); }));
        }
    }
}

TEST_F(Clipboard, SizeLimitsHoldAtTheirEdges) {
    bytes_t payload = plain(std::string(LIMIT - 2, 'a'));
    EXPECT_TRUE(receive(payload));
    EXPECT_EQ(text().size(), LIMIT - 2);

    outside().copy_text("before");
    payload.push_back('a');
    EXPECT_FALSE(receive(payload));
    EXPECT_FALSE(manager->recv_clipboard_data(payload.data(), -1));  // taken as unsigned: too large
    EXPECT_EQ(text(), "before");
    EXPECT_TRUE(eventually([&] { return run_logged(TOO_LARGE); }));

    EXPECT_TRUE(receive(packed(std::string(LIMIT, 'b'))));
    EXPECT_EQ(text().size(), LIMIT);
}

TEST_F(Clipboard, ANewTextIsSentOnceUpToItsNul) {
    outside().copy_text(std::string("ab\0cd", 5));
    poll();
    bytes_t payload;
    ASSERT_TRUE(next_clipboard(payload));
    EXPECT_EQ(payload, (bytes_t{0, 0, 'a', 'b', 0}));
    poll();
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0x82, 0));

    outside().copy_text("");
    poll();
    ASSERT_TRUE(next_clipboard(payload));
    EXPECT_EQ(payload, (bytes_t{0, 0, 0}));
}

TEST_F(Clipboard, AnImageOrTheTextFoundAtCaptureStartIsNotSent) {
    outside().copy_image();
    poll();
    EXPECT_EQ(manager->clipboardDataCount(), pasteboard().change_count());

    // On the main loop, which runs the poll timer, no poll comes between the copy and the start.
    roles->main_loop->post_and_wait([this] {
        outside().copy_text("already there");
        ASSERT_TRUE(manager->captureStart());
    });
    poll();
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0x82, 0));
}

TEST_F(Clipboard, AReceivedTextIsNotSentBack) {
    bytes_t body;
    put_u32(body, 5);
    const bytes_t payload = plain("abc");
    body.insert(body.end(), payload.begin(), payload.end());
    ASSERT_TRUE(controller->send(0x82, body));
    ASSERT_TRUE(eventually([&] {
        std::string value;
        return pasteboard().text(value) && value == "abc";
    }));
    poll();
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0x82, 0));
}

TEST_F(Clipboard, APayloadThatWritesNothingLeavesAnOutsideCopyToThePoll) {
    outside().copy_text("copied here");
    EXPECT_TRUE(receive({0, 2, 'x'}));
    EXPECT_TRUE(receive(packed("abc", 4)));
    poll();
    bytes_t payload;
    ASSERT_TRUE(next_clipboard(payload));
    EXPECT_EQ(payload, plain(std::string("copied here", 12)));
}

// Polls running while texts arrive never take a received text for a new one.
TEST_F(Clipboard, PollsRacingReceivesSendNothing) {
    std::atomic<bool> receiving{true};
    std::thread poller([&] {
        while (receiving) {
            manager->listenClipboardData();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        EXPECT_TRUE(receive(plain("text " + std::to_string(i))));
    }
    receiving = false;
    poller.join();
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0x82, 0));
}

}  // namespace
