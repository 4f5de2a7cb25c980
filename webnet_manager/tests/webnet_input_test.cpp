// Control data, clipboard, microphone and echo from controllers: what reaches
// the capture host, what is dropped, and what closes the connection.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/control_fixture.h"
#include "test_support/online_fixture.h"
#include "test_support/test_controller.h"
#include "webnet_manager.h"

namespace {

class InputTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        start();
    }

    // In control, with one stream whose switches are given.
    std::unique_ptr<TestController> player(const stream_switches_t& stream) {
        auto session = logged_in_controller(port);
        EXPECT_TRUE(session && video_params(*session, 1) && capture_start(*session) == 1);
        if (session) {
            EXPECT_FALSE(data_start(*session, {stream}).empty());
        }
        return session;
    }
};

// Messages from one controller are handled in order: once the echo is back,
// everything sent before it has been handled.
void settle(TestController& session) {
    bytes_t body;
    ASSERT_TRUE(session.send(0xC6, {}));
    ASSERT_TRUE(session.wait_message(0xC6, body));
}

bytes_t forward(uint8_t flag, const bytes_t& data, uint32_t length) {
    bytes_t payload = {6, flag, 0, 0};
    put_u32(payload, length);
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

TEST_F(InputTest, MalformedControlAndClipboardMessagesCloseTheConnection) {
    struct Case {
        const char* name;
        uint8_t type;
        bytes_t body;
    };
    const std::vector<Case> cases = {
        {"control of 15 bytes", 0x81, bytes_t(15, 0)},
        {"control of length 0", 0x81, control_message({})},
        {"control length beyond the body", 0x81, control_message({1, 2}, 3)},
        {"gamepad update of 5 bytes", 0x81, control_message({22, 0, 0, 1, 0})},
        {"forward of 7 bytes", 0x81, control_message({6, 0, 0, 0, 0, 0, 0})},
        {"forward length one too large", 0x81, control_message(forward(0, {1, 2}, 3))},
        {"clipboard of 3 bytes", 0x82, bytes_t(3, 0)},
        {"clipboard length beyond the body", 0x82, {0, 0, 0, 2, 1}},
        {"microphone of 15 bytes", 0x61, bytes_t(15, 0)},
        {"microphone length beyond the body", 0x61, control_message({1}, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = player(all_on());
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->send(c.type, c.body));
        EXPECT_TRUE(session->wait_closed());
    }
    EXPECT_TRUE(control.payloads("control").empty());
}

TEST_F(InputTest, InputReachesTheHostOnlyFromControlWithTheSwitchOn) {
    const bytes_t mouse = {1, 0xAA, 0xBB};
    auto stranger = TestController::connect(TestController::transport_t::raw_tcp, port);
    auto watcher = logged_in_controller(port);
    auto blind = player({0, true, true, true, false});  // control switch off
    auto session = player(all_on());
    ASSERT_TRUE(stranger && watcher && blind && session);
    for (TestController* s : {stranger.get(), watcher.get(), blind.get(), session.get()}) {
        ASSERT_TRUE(s->send(0x81, control_message(mouse)));
        ASSERT_TRUE(s->send(0x81, control_message(forward(3, {7, 8}, 2))));
        settle(*s);
    }
    EXPECT_EQ(control.payloads("control"), std::vector<bytes_t>{mouse});
    // Forwarded data needs control only, not the switch.
    EXPECT_EQ(control.payloads("forward"), (std::vector<bytes_t>{{7, 8, 1}, {7, 8, 1}}));
}

TEST_F(InputTest, GamepadCountIsKeptOutOfControlAndCountsOnceInControl) {
    auto session = logged_in_controller(port);
    ASSERT_TRUE(session && video_params(*session, 1));
    ASSERT_TRUE(session->send(0x81, control_message({22, 0, 0, 3})));
    settle(*session);
    EXPECT_TRUE(control.gamepad_counts().empty());

    ASSERT_EQ(capture_start(*session), 1);
    EXPECT_TRUE(control.gamepad_counts().empty());  // capture start does not count
    ASSERT_FALSE(data_start(*session, {all_on()}).empty());
    ASSERT_TRUE(session->send(0x81, control_message({22, 0, 0, 3})));  // unchanged: not reported again
    ASSERT_TRUE(session->send(0x81, control_message({22, 0, 0, 5})));
    settle(*session);
    ASSERT_EQ(capture_stop(*session), 1);
    EXPECT_EQ(control.gamepad_counts(), (std::vector<unsigned int>{3, 5, 0}));
}

TEST_F(InputTest, ClipboardOfLengthZeroIsDelivered) {
    auto session = player(all_on());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(0x82, {0, 0, 0, 0}));
    ASSERT_TRUE(session->send(0x82, {0, 0, 0, 2, 'h', 'i'}));
    settle(*session);
    EXPECT_EQ(control.payloads("clipboard"), (std::vector<bytes_t>{{}, {'h', 'i'}}));
}

TEST_F(InputTest, MicrophoneIsDroppedUntilDataStart) {
    auto session = logged_in_controller(port);
    ASSERT_TRUE(session && video_params(*session, 1) && capture_start(*session) == 1);
    const bytes_t sound = control_message({1, 2, 3});
    ASSERT_TRUE(session->send(0x61, sound));
    settle(*session);
    EXPECT_TRUE(control.payloads("microphone").empty());
    ASSERT_FALSE(data_start(*session, {{0}}).empty());  // every switch off but the microphone's
    ASSERT_TRUE(session->send(0x61, sound));
    settle(*session);
    EXPECT_EQ(control.payloads("microphone"), (std::vector<bytes_t>{{1, 2, 3}}));
}

TEST_F(InputTest, EchoComesBackByteForByteAndItsFlagHoldsVideoBack) {
    auto session = player(all_on());
    ASSERT_TRUE(session);
    bytes_t body;
    ASSERT_TRUE(session->send(0xC6, {}));
    ASSERT_TRUE(session->wait_message(0xC6, body));
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(manager.is_send_video_data_enable());

    bytes_t forty(40);
    for (size_t i = 0; i < forty.size(); ++i) {
        forty[i] = static_cast<unsigned char>(i + 1);
    }
    forty[10] = 1;  // the flag
    ASSERT_TRUE(session->send(0xC6, forty));
    ASSERT_TRUE(session->wait_message(0xC6, body));
    EXPECT_EQ(body, forty);
    EXPECT_FALSE(manager.is_send_video_data_enable());
    ASSERT_EQ(capture_stop(*session), 1);
    EXPECT_TRUE(manager.is_send_video_data_enable());  // only sessions in control hold video back
}

// Sessions let in by the online-key check, whose answer sets their permissions.
class InputPermissionTest : public OnlineFixture {};

// For each kind of input, sessions in control: one whose check withheld the
// permission and one whose switch is off never reach the host with it; one
// holding only that permission and switch does.
TEST_F(InputPermissionTest, WithheldPermissionOrSwitchKeepsEachKindFromTheHost) {
    using s = stream_switches_t;
    struct Kind {
        const char* name;
        uint8_t type;
        bytes_t body;
        const char* host_call;
        const char* permission;
        // Stream 0 of the session holding the permission: this kind's switch
        // alone (the microphone's comes with any data start).
        stream_switches_t alone;
        // Switches that keep this kind out; none for kinds no switch gates.
        // No data start at all leaves the microphone's off.
        std::optional<std::vector<stream_switches_t>> switched_off;
    };
    const Kind kinds[] = {
        {"input", 0x81, control_message({1, 0xAA}), "do_recv_control_data", "control", only_on(&s::control),
         std::vector<stream_switches_t>{all_on_but(&s::control)}},
        {"gamepad count", 0x81, control_message({22, 0, 0, 3}), "do_set_gamepad_count", "control",
         only_on(&s::control), std::vector<stream_switches_t>{all_on_but(&s::control)}},
        {"clipboard",
         0x82,
         {0, 0, 0, 2, 'h', 'i'},
         "do_recv_clipboard_data",
         "clip_client_to_server",
         only_on(&s::clip_in),
         std::vector<stream_switches_t>{all_on_but(&s::clip_in)}},
        {"microphone",
         0x61,
         control_message({1, 2, 3}),
         "do_recv_microphone_data",
         "microphone",
         {},
         std::vector<stream_switches_t>{}},
        {"video settings", 0x83, bytes_t(25, 1), "do_set_video_settings", "video", {}, std::nullopt},
        {"screenshot params",
         0xCA,
         bytes_t(34, 1),
         "do_set_screenshot_params",
         "clip_server_to_client",
         {},
         std::nullopt},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string kind = k.name;
        struct Sender {
            std::string who;
            std::string permissions;
            std::vector<stream_switches_t> streams;
            bool reaches_host;
        };
        std::vector<Sender> senders = {{"unpermitted", withholding({k.permission}), {all_on()}, false}};
        if (k.switched_off) {
            senders.push_back({"switched off", "{}", *k.switched_off, false});
        }
        senders.push_back({"granted", withholding(all_but(k.permission)), {k.alone}, true});
        std::vector<std::unique_ptr<TestController>> sessions;
        for (const Sender& sender : senders) {
            SCOPED_TRACE(sender.who);
            sessions.push_back(player(sender.who + " " + kind, sender.permissions, sender.streams));
            ASSERT_TRUE(sessions.back());
            const size_t before = control.count(k.host_call);
            ASSERT_TRUE(sessions.back()->send(k.type, k.body));
            settle(*sessions.back());
            EXPECT_EQ(control.count(k.host_call) - before, sender.reaches_host ? 1u : 0u);
        }
    }
}

}  // namespace
