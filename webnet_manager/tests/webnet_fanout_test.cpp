// The media fan-out as controllers see it: who receives what, in which form,
// and the key-frame rule of video.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/control_fixture.h"
#include "test_support/online_fixture.h"
#include "test_support/test_controller.h"
#include "webnet_manager.h"

namespace {

const bytes_t FRAME = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4};

// Everything sent before this reaches the controllers first: all of a
// session's channels share its one connection here.
void barrier(WebnetManager& manager, const std::vector<TestController*>& sessions) {
    // The exit notice reaches every session whatever its control or switches, so it can serve as a
    // marker for all of them.
    const unsigned char marker = 0x99;
    ASSERT_TRUE(manager.send_exit_notification(&marker, 1));
    for (TestController* s : sessions) {
        bytes_t body;
        ASSERT_TRUE(s->wait_message(0xCD, body));
        // After the marker arrives, no_message with a zero wait shows what was really never sent.
        ASSERT_EQ(body, bytes_t{marker});
    }
}

class FanoutTest : public ControlFixture {
protected:
    // Every fanout test starts the manager with the fixture's default parameters before building
    // sessions.
    void SetUp() override {
        ControlFixture::SetUp();
        start();
    }

    // A session with two streams whose switch list holds the given switches;
    // in control unless told otherwise.
    std::unique_ptr<TestController> session(const std::vector<stream_switches_t>& streams,
                                            bool in_control = true, uint32_t* key = nullptr) {
        auto result = logged_in_controller(port, key);
        EXPECT_TRUE(result);
        if (!result) {
            return result;
        }
        // Every session declares two streams; only sessions in control send their switch list.
        EXPECT_TRUE(video_params(*result, 2));
        if (in_control) {
            EXPECT_EQ(capture_start(*result), 1);
            EXPECT_EQ(data_start(*result, streams), switch_records(streams));
        }
        return result;
    }

    // Always sends the same five-byte FRAME; only the key flag, stream index and pts vary.
    bool video(bool key_frame, unsigned int index = 0, unsigned long long pts = 7) {
        return manager.send_video_data(FRAME.data(), static_cast<unsigned int>(FRAME.size()), pts, index,
                                       key_frame);
    }

    void barrier(const std::vector<TestController*>& sessions) { ::barrier(manager, sessions); }
};

// The key flag follows an 8-byte pts, a 4-byte index and a 4-byte size, so it sits at byte 16; a
// shorter body gives 0xFF, which no flag value equals.
uint8_t key_flag_of(const bytes_t& video_body) { return video_body.size() >= 17 ? video_body[16] : 0xFF; }

TEST_F(FanoutTest, VideoMessageForm) {
    auto s = session({all_on()});
    ASSERT_TRUE(s);
    ASSERT_TRUE(video(true, 0, 0x0102030405060708ULL));
    bytes_t body;
    ASSERT_TRUE(s->wait_message(0x62, body));
    bytes_t expected;
    put_u64(expected, 0x0102030405060708ULL);
    put_u32(expected, 0);
    put_u32(expected, static_cast<uint32_t>(FRAME.size()));
    expected.push_back(1);
    expected.insert(expected.end(), FRAME.begin(), FRAME.end());
    // 8 + 4 + 4 + 1 header bytes, then the 5 frame bytes: 22 in all.
    EXPECT_EQ(body, expected);
}

TEST_F(FanoutTest, KeyFrameLatchOpensTheStreamAndDataStartOrStopRearmsIt) {
    auto s = session({all_on(), {1, false, true}});
    ASSERT_TRUE(s);
    bytes_t body;
    ASSERT_TRUE(video(false));  // dropped: the stream is not open yet
    ASSERT_TRUE(video(true));
    ASSERT_TRUE(video(false));
    ASSERT_TRUE(s->wait_message(0x62, body));
    EXPECT_EQ(key_flag_of(body), 1);
    ASSERT_TRUE(s->wait_message(0x62, body));
    EXPECT_EQ(key_flag_of(body), 0);

    // Stream 1 has a latch of its own.
    ASSERT_TRUE(video(false, 1));
    // The non-key frame for stream 1 is dropped although stream 0 is open, because each stream has
    // its own latch.
    barrier({s.get()});
    EXPECT_TRUE(s->no_message(0x62, 0));

    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "data stop" : "data start");
        // Both calls take the same arguments and return the echoed records; either one closes the
        // latch again, so the next non-key frame is dropped and the key frame arrives first.
        ASSERT_FALSE((stop ? data_stop : data_start)(*s, {all_on(), {1, false, true}}).empty());
        ASSERT_TRUE(video(false));
        ASSERT_TRUE(video(true));
        ASSERT_TRUE(s->wait_message(0x62, body));
        EXPECT_EQ(key_flag_of(body), 1);
    }
}

TEST_F(FanoutTest, SwitchedOffStreamGetsNothingAndKeepsItsLatch) {
    auto s = session({{0, true, false}, {1, false, true}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(video(true, 0));   // video of stream 0 is off
    // Index 2 falls outside a two-entry switch list, so that frame goes nowhere.
    ASSERT_TRUE(video(true, 2));   // no stream 2: the switch list holds two
    ASSERT_TRUE(video(false, 1));  // stream 1 not open yet
    barrier({s.get()});
    EXPECT_TRUE(s->no_message(0x62, 0));

    const unsigned char audio[] = {1, 2, 3};
    ASSERT_TRUE(manager.send_audio_data(audio, 3, 5, 0));
    bytes_t body;
    ASSERT_TRUE(s->wait_message(0x61, body));
    bytes_t expected;
    put_u64(expected, 5);
    put_u32(expected, 0);
    put_u32(expected, 3);
    expected.insert(expected.end(), audio, audio + 3);
    // Audio carries pts, stream index and size but, unlike video, no key-flag byte.
    EXPECT_EQ(body, expected);
    ASSERT_TRUE(manager.send_audio_data(audio, 3, 5, 1));  // audio of stream 1 is off
    barrier({s.get()});
    EXPECT_TRUE(s->no_message(0x61, 0));
}

// Every sender, the type its message carries, and the permission and the
// switch of stream 0 that let a session in control receive it.
struct Sender {
    const char* name;
    uint8_t type;
    // Takes an access key, which only the addressed sender uses.
    std::function<bool(WebnetManager&, uint32_t access_key)> send;
    // The permission name the online fixture can withhold from a session.
    const char* permission;
    // Pointer to the switch member in a stream's switches that must be on.
    bool stream_switches_t::*stream_switch;
    // Sent to one session by its access key.
    bool addressed() const { return type == 0xCA; }
};

std::vector<Sender> senders() {
    // Static, so the data outlives the lambdas that capture nothing and read it.
    static const unsigned char data[] = {9, 8, 7};
    using s = stream_switches_t;
    // Eight senders; the png cursor and cursor shape share the cursor permission and switch, and
    // the screenshot shares the clipboard's.
    return {
        {"audio", 0x61, [](WebnetManager& m, uint32_t) { return m.send_audio_data(data, 3, 1, 0); }, "audio",
         &s::audio},
        {"video", 0x62, [](WebnetManager& m, uint32_t) { return m.send_video_data(data, 3, 1, 0, true); },
         "video", &s::video},
        {"cursor", 0x63,
         [](WebnetManager& m, uint32_t) { return m.send_cursor_data(cursor_data_t{}, data, 3); }, "cursor",
         &s::cursor},
        {"png cursor", 0x64,
         [](WebnetManager& m, uint32_t) { return m.send_png_cursor_data(png_cursor_data_t{}, data, 3); },
         "cursor", &s::cursor},
        {"cursor shape", 0xDA, [](WebnetManager& m, uint32_t) { return m.send_cursor_shape(shape_t{}); },
         "cursor", &s::cursor},
        {"control", 0x81, [](WebnetManager& m, uint32_t) { return m.send_control_data(data, 3, 1); },
         "control", &s::control},
        {"clipboard", 0x82, [](WebnetManager& m, uint32_t) { return m.send_clipboard_data(data, 3); },
         "clip_server_to_client", &s::clip_out},
        {"screenshot", 0xCA,
         [](WebnetManager& m, uint32_t key) {
             return m.send_screenshot_data(screenshot_params_t{}, true, data, 3, key);
         },
         "clip_server_to_client", &s::clip_out},
    };
}

TEST_F(FanoutTest, OnlyTheExitNoticeReachesSessionsOutOfControlOrWithoutSwitches) {
    uint32_t player_key = 0;
    uint32_t watcher_key = 0;
    uint32_t idle_key = 0;
    auto player = session({all_on()}, true, &player_key);
    auto watcher = session({all_on()}, false, &watcher_key);
    // In control, but every switch of its only stream is off.
    auto idle = session({{0, false, false, false, false, false, false}}, true, &idle_key);
    ASSERT_TRUE(player && watcher && idle);
    for (const Sender& sender : senders()) {
        SCOPED_TRACE(sender.name);
        // The addressed sender goes to each of the three keys; every other sender is called once,
        // with a key it ignores.
        for (uint32_t key : sender.addressed() ? std::vector<uint32_t>{player_key, watcher_key, idle_key}
                                               : std::vector<uint32_t>{0}) {
            EXPECT_TRUE(sender.send(manager, key));
        }
        bytes_t body;
        EXPECT_TRUE(player->wait_message(sender.type, body));
        barrier({player.get(), watcher.get(), idle.get()});
        EXPECT_TRUE(watcher->no_message(sender.type, 0));
        EXPECT_TRUE(idle->no_message(sender.type, 0));
        // Even the screenshot sent to all three keys reaches only the player, and only once.
        EXPECT_TRUE(player->no_message(sender.type, 0));  // one message each
    }
}

TEST_F(FanoutTest, MessageFormsOfTheSmallSenders) {
    uint32_t key = 0;
    auto s = session({all_on()}, true, &key);
    ASSERT_TRUE(s);
    png_cursor_data_t cursor{};
    cursor.x_hotspot = 0x01020304;
    cursor.x_position = 0x0506;
    cursor.state = 7;
    const unsigned char png[] = {0x89, 'P', 'N', 'G'};
    ASSERT_TRUE(manager.send_png_cursor_data(cursor, png, sizeof(png)));
    EXPECT_EQ(cursor.x_hotspot, 0x01020304u);  // the caller's record stays in host order
    ASSERT_TRUE(manager.send_clipboard_data(png, 2));
    screenshot_params_t shot{};
    shot.length = 99;
    ASSERT_TRUE(manager.send_screenshot_data(shot, true, png, 1, key));

    bytes_t body;
    ASSERT_TRUE(s->wait_message(0x64, body));
    // The hotspot appears as bytes 1, 2, 3, 4 and the position as 5, 6 at bytes 20-21, so fields
    // are written high byte first; the state is byte 24, and the image follows.
    bytes_t expected = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 0, 0, 7};
    expected.insert(expected.end(), png, png + sizeof(png));
    EXPECT_EQ(body, expected);
    ASSERT_TRUE(s->wait_message(0x82, body));
    // A 32-bit length of 2, then just the two bytes asked for.
    EXPECT_EQ(body, (bytes_t{0, 0, 0, 2, 0x89, 'P'}));
    ASSERT_TRUE(s->wait_message(0xCA, body));
    // A 34-byte header plus the one data byte.
    ASSERT_EQ(body.size(), 35u);
    EXPECT_EQ(get_u32(body, 28), 1u);  // the data length, not the caller's
    EXPECT_EQ(body[33], 1);            // the flag argument
    EXPECT_EQ(body[34], 0x89);
}

TEST_F(FanoutTest, ArgumentChecks) {
    const unsigned char byte = 1;
    struct Case {
        const char* name;
        std::function<bool()> send;
        bool result;
    };
    // Null data or zero size are refused, except that cursor and screenshot records may go alone
    // with a null image of length 0; a null image with a non-zero length is refused.
    const std::vector<Case> cases = {
        {"audio without data", [&] { return manager.send_audio_data(nullptr, 1, 0, 0); }, false},
        {"audio of size 0", [&] { return manager.send_audio_data(&byte, 0, 0, 0); }, false},
        {"video without data", [&] { return manager.send_video_data(nullptr, 1, 0, 0, true); }, false},
        {"video of size 0", [&] { return manager.send_video_data(&byte, 0, 0, 0, true); }, false},
        {"control of size 0", [&] { return manager.send_control_data(&byte, 0, 0); }, false},
        {"clipboard without data", [&] { return manager.send_clipboard_data(nullptr, 1); }, false},
        {"exit notice of size 0", [&] { return manager.send_exit_notification(&byte, 0); }, false},
        {"cursor record alone", [&] { return manager.send_cursor_data(cursor_data_t{}, nullptr, 0); }, true},
        {"cursor without its image", [&] { return manager.send_cursor_data(cursor_data_t{}, nullptr, 5); },
         false},
        {"png cursor without its image",
         [&] { return manager.send_png_cursor_data(png_cursor_data_t{}, nullptr, 5); }, false},
        {"screenshot record alone",
         [&] { return manager.send_screenshot_data(screenshot_params_t{}, false, nullptr, 0, 1); }, true},
        {"cursor shape", [&] { return manager.send_cursor_shape(shape_t{}); }, true},
        {"video to nobody", [&] { return manager.send_video_data(&byte, 1, 0, 0, false); }, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.send(), c.result) << c.name;
    }
    // None of these calls turns video sending off.
    EXPECT_TRUE(manager.is_send_video_data_enable());
}

// Sessions let in by the online-key check, whose answer sets their permissions.
class FanoutPermissionTest : public OnlineFixture {};

// For each kind, three sessions in control: one holding only this kind's
// permission and switch receives it; one whose check withheld the permission
// and one whose data start switched it off receive nothing of it.
TEST_F(FanoutPermissionTest, WithheldPermissionOrSwitchKeepsEachKindFromTheSession) {
    for (const Sender& sender : senders()) {
        SCOPED_TRACE(sender.name);
        const std::string kind = sender.name;
        uint32_t keys[3] = {};
        // Every other permission is withheld, and only this kind's switch is on.
        auto granted = player("granted " + kind, withholding(all_but(sender.permission)),
                              {only_on(sender.stream_switch)}, &keys[0]);
        // Only this permission is withheld; every switch is on.
        auto unpermitted =
            player("unpermitted " + kind, withholding({sender.permission}), {all_on()}, &keys[1]);
        // Nothing is withheld, but this kind's switch is off.
        auto switched_off =
            player("switched off " + kind, "{}", {all_on_but(sender.stream_switch)}, &keys[2]);
        ASSERT_TRUE(granted && unpermitted && switched_off);
        for (uint32_t key : keys) {
            EXPECT_TRUE(sender.send(manager, key));
            // A non-addressed sender fans out from one call, so sending it again would give the
            // granted session a second message.
            if (!sender.addressed()) {
                break;
            }
        }
        bytes_t body;
        EXPECT_TRUE(granted->wait_message(sender.type, body));
        barrier(manager, {granted.get(), unpermitted.get(), switched_off.get()});
        EXPECT_TRUE(unpermitted->no_message(sender.type, 0));
        EXPECT_TRUE(switched_off->no_message(sender.type, 0));
        EXPECT_TRUE(granted->no_message(sender.type, 0));  // one message
    }
}

TEST_F(FanoutPermissionTest, EchoFlagHoldsVideoBackOnlyFromSessionsWithTheVideoPermission) {
    // A 16-byte body whose only non-zero byte is byte 10.
    bytes_t flagged(16);
    flagged[10] = 1;
    bytes_t echo;
    auto unpermitted = player("unpermitted", withholding({"video"}), {all_on()});
    ASSERT_TRUE(unpermitted);
    ASSERT_TRUE(unpermitted->send(0xC6, flagged));
    ASSERT_TRUE(unpermitted->wait_message(0xC6, echo));
    // A session without the video permission sends it, and video sending stays enabled.
    EXPECT_TRUE(manager.is_send_video_data_enable());

    auto granted = player("granted", withholding(all_but("video")), {only_on(&stream_switches_t::video)});
    ASSERT_TRUE(granted);
    ASSERT_TRUE(granted->send(0xC6, flagged));
    ASSERT_TRUE(granted->wait_message(0xC6, echo));
    // The same request from a session holding the video permission turns video sending off.
    EXPECT_FALSE(manager.is_send_video_data_enable());
}

}  // namespace
