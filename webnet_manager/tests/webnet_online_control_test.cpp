// The HTTP commands' side of control: sessions found by their online key are
// kicked out or get new permissions, and the keys no session holds go to the
// capture host.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "test_support/control_steps.h"
#include "test_support/manager_fixture.h"
#include "test_support/online_endpoint.h"
#include "test_support/test_controller.h"
#include "webnet_manager_impl.h"

namespace {

using keys_t = std::list<std::string>;

// Each test starts with the manager initialised against the endpoint's URL and ControlHost. The
// tests then call the manager's command methods directly, the way the HTTP commands reach it.
class OnlineControlTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        ASSERT_TRUE(manager.init(&control, online_params(endpoint.url())));
        // Controllers log in on the registered free port; a 0 here means init registered none.
        port = static_cast<unsigned short>(registration().free_port());
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        // The manager exits before ManagerFixture tears down, so its sessions end while the
        // fixture still exists.
        manager.exit();
        ManagerFixture::TearDown();
    }

    // Logs in a controller under an online key. When in_control is set, it also sends video params
    // for one stream, starts capture (expecting 1) and starts data with every switch on, which
    // makes that session the one in control.
    std::unique_ptr<TestController> session(const std::string& online_key, bool in_control) {
        auto result = logged_in_controller(port, nullptr, online_key);
        EXPECT_TRUE(result);
        if (result && in_control) {
            EXPECT_TRUE(video_params(*result, 1));
            EXPECT_EQ(capture_start(*result), 1);
            EXPECT_FALSE(data_start(*result, {all_on()}).empty());
        }
        return result;
    }

    OnlineEndpoint endpoint;
    ControlHost control;
    WebnetManagerImpl manager;
    unsigned short port = 0;
};

// The payload must hold at least sizeof(client_switch_t) bytes; the struct is copied from its
// start.
client_switch_t switches_of(const bytes_t& bytes) {
    client_switch_t out{};
    std::memcpy(&out, bytes.data(), sizeof(out));
    return out;
}

TEST_F(OnlineControlTest, KickoutFindsSessionsByKeyAndHandsOverTheRest) {
    auto alpha = session("alpha", true);
    auto beta = session("beta", false);
    ASSERT_TRUE(alpha && beta);
    // One report from the service, counting the one session in control (alpha); after alpha is
    // kicked it reads 0.
    ASSERT_EQ(reported_counts(service, 1), (std::vector<int>{1}));

    keys_t ignored = {"", "alpha"};
    EXPECT_TRUE(manager.kickout_controllers(ignored));  // an empty first key: nothing at all
    // 0xC5 is the kickout notice, and the empty first key must keep alpha from getting one.
    EXPECT_TRUE(alpha->no_message(0xC5));

    keys_t keys = {"gamma", "alpha"};
    EXPECT_TRUE(manager.kickout_controllers(keys));
    // Each key matched by a session is removed from the list, so only the unmatched keys remain
    // for the host.
    EXPECT_EQ(keys, (keys_t{"gamma"}));
    bytes_t notice;
    ASSERT_TRUE(alpha->wait_message(0xC5, notice));
    EXPECT_EQ(notice, (bytes_t{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3}));
    EXPECT_TRUE(beta->no_message(0xC5, 0));
    EXPECT_EQ(reported_counts(service, 1), (std::vector<int>{0}));
    // Kicking the session in control stops capture exactly once.
    EXPECT_EQ(control.count("do_capture_stop"), 1u);
    // The host's kickout receives only the key that no session held.
    EXPECT_EQ(control.key_lists("kickout"), (std::vector<keys_t>{{"gamma"}}));
}

TEST_F(OnlineControlTest, ControlMergesPermissionsAndRecountsGamepads) {
    auto alpha = session("alpha", true);
    ASSERT_TRUE(alpha);
    // Once this 0x81 message is handled (the 0xC6 echo below proves it), the host has been told of
    // 2 gamepads.
    ASSERT_TRUE(alpha->send(0x81, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 22, 0, 0, 2}));
    ASSERT_TRUE(alpha->send(0xC6, {}));
    bytes_t echo;
    ASSERT_TRUE(alpha->wait_message(0xC6, echo));
    ASSERT_EQ(control.gamepad_counts(), (std::vector<unsigned int>{2}));

    online_switch_t unchanged;  // all 2: nobody is touched, no recount
    keys_t keys = {"alpha"};
    EXPECT_TRUE(manager.control_controllers(keys, unchanged));
    // A matched key is removed even when no switch changes, which leaves nothing to hand over.
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(control.gamepad_counts(), (std::vector<unsigned int>{2}));

    online_switch_t no_control;
    no_control.control = switch_t::OFF;
    keys = {"alpha", "delta"};
    EXPECT_TRUE(manager.control_controllers(keys, no_control));
    EXPECT_EQ(control.gamepad_counts(), (std::vector<unsigned int>{2, 0}));  // alpha no longer counts
    // Only delta, held by no session, goes to the host's control call.
    EXPECT_EQ(control.key_lists("control"), (std::vector<keys_t>{{"delta"}}));
    // The host also receives the switches, and each field the command left alone stays UNCHANGED.
    const client_switch_t handed = switches_of(control.payloads("switches").back());
    EXPECT_EQ(handed.control, switch_t::OFF);
    EXPECT_EQ(handed.video, switch_t::UNCHANGED);

    // Input needs the control permission now; forwarded data does not.
    ASSERT_TRUE(alpha->send(0x81, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 9}));
    ASSERT_TRUE(
        alpha->send(0x81, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 6, 0, 0, 0, 0, 0, 0, 1, 7}));
    ASSERT_TRUE(alpha->send(0xC6, {}));
    ASSERT_TRUE(alpha->wait_message(0xC6, echo));
    // The input message was dropped because alpha lost control, while the forwarded message still
    // reached the host as {7, 0}.
    EXPECT_TRUE(control.payloads("control").empty());
    EXPECT_EQ(control.payloads("forward"), (std::vector<bytes_t>{{7, 0}}));
}

TEST_F(OnlineControlTest, PrepareHandsOverEveryKey) {
    auto alpha = session("alpha", false);
    ASSERT_TRUE(alpha);
    online_switch_t switches;
    switches.audio = switch_t::ON;
    // Every key is handed to the host, matched or not. The second call's empty list adds no
    // prepare entry.
    EXPECT_TRUE(manager.prepare_controllers({"alpha", "omega"}, switches));
    EXPECT_TRUE(manager.prepare_controllers({}, switches));
    EXPECT_EQ(control.key_lists("prepare"), (std::vector<keys_t>{{"alpha", "omega"}}));
    EXPECT_EQ(switches_of(control.payloads("switches").back()).audio, switch_t::ON);
}

}  // namespace
