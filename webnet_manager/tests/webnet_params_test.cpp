// Parameters, codec headers, capture restart, screenshots, device queries
// and the updates the host pushes, as controllers see them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/control_fixture.h"
#include "test_support/test_controller.h"
#include "webnet_manager.h"

namespace {

// Each test runs after start() has initialised the manager and set port.
class ParamsTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        start();
    }

    // Starting capture with result 1 makes the returned session the one in control.
    std::unique_ptr<TestController> player(uint32_t* key = nullptr) {
        auto session = logged_in_controller(port, key);
        EXPECT_TRUE(session && capture_start(*session) == 1);
        return session;
    }

    // Sends one message and waits for the reply of the same type.
    static bytes_t reply(TestController& session, uint8_t type, const bytes_t& body) {
        bytes_t answer;
        EXPECT_TRUE(session.send(type, body));
        EXPECT_TRUE(session.wait_message(type, answer));
        return answer;
    }
};

// The header list without its send times: (index, length, bytes) per entry.
std::vector<std::pair<uint32_t, bytes_t>> entries(const bytes_t& list) {
    std::vector<std::pair<uint32_t, bytes_t>> out;
    size_t at = 0;
    // The loop stops when fewer than 16 bytes remain, and the final EXPECT flags any trailing
    // bytes. The head of each entry holds 8 bytes of send time, the index at 8 and the length at
    // 12.
    while (at + 16 <= list.size()) {
        const uint32_t index = get_u32(list, at + 8);
        const uint32_t length = get_u32(list, at + 12);
        // An entry that claims more bytes than remain is reported here.
        EXPECT_LE(at + 16 + length, list.size());
        out.emplace_back(index, bytes_t(list.begin() + at + 16, list.begin() + at + 16 + length));
        at += 16 + length;
    }
    EXPECT_EQ(at, list.size());
    return out;
}

TEST_F(ParamsTest, VideoHeaderListForSessionsInAndOutOfControl) {
    // Two host headers of 30 and 40 bytes.
    control.video_headers = {bytes_t(30, 0xA0), bytes_t(40, 0xB0)};
    auto watcher = logged_in_controller(port);
    auto stranger = TestController::connect(TestController::transport_t::raw_tcp, port);
    ASSERT_TRUE(watcher && stranger);
    // A logged-in session out of control and an unauthenticated connection both get the same empty
    // list.
    for (TestController* s : {watcher.get(), stranger.get()}) {
        const bytes_t list = reply(*s, 0x48, bytes_t(16, 0));
        ASSERT_EQ(list.size(), 16u);  // one empty entry: 17 bytes with the type
        EXPECT_EQ(entries(list), (std::vector<std::pair<uint32_t, bytes_t>>{{0, {}}}));
    }
    // Neither request reaches the host.
    EXPECT_EQ(control.count("do_get_video_headers"), 0u);

    auto session = player();
    ASSERT_TRUE(session);
    const bytes_t list = reply(*session, 0x48, bytes_t(32, 0));
    // Two 16-byte heads plus the header bytes: 16 + 30 + 16 + 40 = 102.
    EXPECT_EQ(list.size(), 16u + 30 + 16 + 40);
    EXPECT_EQ(entries(list),
              (std::vector<std::pair<uint32_t, bytes_t>>{{0, bytes_t(30, 0xA0)}, {1, bytes_t(40, 0xB0)}}));
    EXPECT_NE(get_u64(list, 0), 0u);  // stamped with the send time
}

TEST_F(ParamsTest, UpdatesReachSessionsInControlAndDeviceUpdatesEveryone) {
    control.video_headers = {bytes_t(3, 0x11)};
    auto watcher = logged_in_controller(port);
    auto session = player();
    ASSERT_TRUE(watcher && session);

    // The header update (0xC4) goes only to the session in control. The device update (0xCE, 12
    // bytes) and the screen switch (0xC7) go to every session.
    EXPECT_TRUE(manager.send_video_header_update());
    EXPECT_TRUE(manager.send_query_devices_update());
    EXPECT_TRUE(manager.send_mobile_switch_screen(static_cast<screen_type_t>(4)));
    bytes_t body;
    ASSERT_TRUE(session->wait_message(0xC4, body));
    EXPECT_EQ(entries(body), (std::vector<std::pair<uint32_t, bytes_t>>{{0, bytes_t(3, 0x11)}}));
    for (TestController* s : {watcher.get(), session.get()}) {
        ASSERT_TRUE(s->wait_message(0xCE, body));
        EXPECT_EQ(body.size(), 12u);
        ASSERT_TRUE(s->wait_message(0xC7, body));
        // Screen type 4 arrives as a single byte.
        EXPECT_EQ(body, bytes_t{4});
    }
    EXPECT_TRUE(watcher->no_message(0xC4, 0));

    control.video_headers.clear();
    EXPECT_FALSE(manager.send_video_header_update());  // nothing to send
    EXPECT_FALSE(manager.send_audio_params_update());
}

TEST_F(ParamsTest, ParametersAreAnsweredAndGrowTheSwitchListWithinBounds) {
    auto stranger = TestController::connect(TestController::transport_t::raw_tcp, port);
    ASSERT_TRUE(stranger);
    // The bytes 0 to 23 make any reordering show up in the echo.
    bytes_t records(24);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i] = static_cast<unsigned char>(i);
    }
    EXPECT_EQ(reply(*stranger, 0x44, records), records);  // no session: unchanged, host not asked
    EXPECT_EQ(control.count("do_set_audio_params"), 0u);

    auto session = player();
    ASSERT_TRUE(session);
    // In control, the same bytes come back and the host is asked once.
    EXPECT_EQ(reply(*session, 0x44, records), records);
    EXPECT_EQ(control.count("do_set_audio_params"), 1u);

    // Three streams, then two: the list keeps three, so stream 2 can be opened.
    ASSERT_TRUE(video_params(*session, 3));
    ASSERT_TRUE(video_params(*session, 2));
    // Data start is given three entries, the third naming stream 2, and the reply is 36 bytes.
    ASSERT_EQ(data_start(*session, {all_on(), {1}, {2, false, true}}).size(), 36u);
    const unsigned char frame[] = {1};
    // A frame on stream 2 now reaches the session as 0x62, and the body carries the stream index
    // at offset 8.
    ASSERT_TRUE(manager.send_video_data(frame, 1, 0, 2, true));
    bytes_t body;
    ASSERT_TRUE(session->wait_message(0x62, body));
    EXPECT_EQ(get_u32(body, 8), 2u);
}

// A host has at most 32 displays: longer record lists are answered without
// reaching it.
TEST_F(ParamsTest, RecordListsReachTheHostUpTo32Records) {
    // Message type, size of one record, and the host call the records should reach.
    struct Case {
        const char* name;
        uint8_t type;
        size_t record_size;
        const char* host_call;
    };
    const Case cases[] = {
        {"audio params", 0x44, 12, "do_set_audio_params"},
        {"video params", 0x45, 52, "do_set_video_params"},
        {"video settings", 0x83, 25, "do_set_video_settings"},
        {"capture restart", 0x84, 52, "do_capture_restart"},
        {"query resolutions", 0xCC, 12, "do_query_resolutions"},
    };
    auto session = player();
    ASSERT_TRUE(session);
    for (const Case& c : cases) {
        for (size_t count : {32u, 33u}) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(count) + " records");
            const size_t before = control.count(c.host_call);
            // Each request is count * record_size bytes; for example, 33 video params records make
            // 33 * 52 = 1716 bytes.
            reply(*session, c.type, bytes_t(count * c.record_size, 1));
            // Comparing against before keeps earlier cases' calls out of the count.
            EXPECT_EQ(control.count(c.host_call) - before, count == 32 ? 1u : 0u);
        }
    }
}

TEST_F(ParamsTest, CaptureRestartRepliesItsPresetStatus) {
    auto first = player();
    ASSERT_TRUE(first);
    // The session in control gets status 1, and the host restarts capture once.
    EXPECT_EQ(reply(*first, 0x84, bytes_t(52, 0)), bytes_t{1});
    EXPECT_EQ(control.count("do_capture_restart"), 1u);
    auto second = player();
    ASSERT_TRUE(second);
    // Once the second session has taken control, the first one's request is answered the same way
    // without reaching the host.
    EXPECT_EQ(reply(*first, 0x84, bytes_t(52, 0)), bytes_t{1});  // another session in control
    EXPECT_EQ(control.count("do_capture_restart"), 1u);
    // 51 bytes is not a whole 52-byte record, so the connection is closed.
    ASSERT_TRUE(first->send(0x84, bytes_t(51, 0)));
    EXPECT_TRUE(first->wait_closed());
}

TEST_F(ParamsTest, ScreenshotRequestIsAnsweredOnlyWhenRefused) {
    bytes_t request(34, 0x33);
    bytes_t refused = request;
    // The refusal returns the request with its four length bytes at 28..31 and its flag at 33
    // zeroed.
    std::fill(refused.begin() + 28, refused.begin() + 32, 0);  // length
    refused[33] = 0;                                           // flag
    auto watcher = logged_in_controller(port);
    ASSERT_TRUE(watcher);
    // A session out of control gets the refusal without the host being asked.
    EXPECT_EQ(reply(*watcher, 0xCA, request), refused);

    auto session = player();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(0xCA, request));
    // An accepted request gets no reply on this connection.
    EXPECT_TRUE(session->no_message(0xCA));
    // When the host refuses, the session gets the refusal, and the host has now been asked twice.
    control.screenshot_result = false;
    EXPECT_EQ(reply(*session, 0xCA, request), refused);
    EXPECT_EQ(control.count("do_set_screenshot_params"), 2u);
}

TEST_F(ParamsTest, DeviceQueriesAreAnsweredBeforeAuthentication) {
    auto stranger = TestController::connect(TestController::transport_t::raw_tcp, port);
    ASSERT_TRUE(stranger);
    const bytes_t devices = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1};
    // The device query is echoed before any login.
    EXPECT_EQ(reply(*stranger, 0xCB, devices), devices);
    EXPECT_EQ(reply(*stranger, 0xCC, {}), bytes_t{});  // the type byte alone

    resolution_t display{};
    display.index = 1;
    display.width_mm = 300;
    display.height_mm = 200;
    control.resolutions = {display};
    // The reply holds three big-endian u32 values: index 1, 300 (0, 0, 1, 44) and 200.
    EXPECT_EQ(reply(*stranger, 0xCC, bytes_t(12, 0)), (bytes_t{0, 0, 0, 1, 0, 0, 1, 44, 0, 0, 0, 200}));
    // 13 bytes is not a whole number of 12-byte records, so the connection is closed.
    ASSERT_TRUE(stranger->send(0xCC, bytes_t(13, 0)));
    EXPECT_TRUE(stranger->wait_closed());
}

}  // namespace
