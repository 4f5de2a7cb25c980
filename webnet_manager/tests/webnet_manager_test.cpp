/*
 * Checks the lifecycle of the WebnetManager facade. Every forwarding call must report false before
 * init, after a failed init, and after exit. A good init on a free port opens a listener that exit
 * or destruction closes again, and neither path calls the terminate hook or the host's do_exit.
 * ManagerFixture supplies the host, the port helpers and the records checked after exit.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/manager_fixture.h"
#include "webnet_manager.h"

namespace {

// Each test runs init and exit on the facade itself. ManagerFixture provides host, service,
// terminate, log and the port helpers the tests check.
class WebnetManagerTest : public ManagerFixture {
protected:
    // Every forward, called once; all must report false without an implementation.
    void expect_every_forward_false() {
        // Each call gets a non-null byte with length 1 and value-initialised structs, so a false
        // result cannot come from empty input alone.
        const unsigned char byte = 0;
        cursor_data_t cursor{};
        png_cursor_data_t png{};
        screenshot_params_t screenshot{};
        std::map<std::string, webnet_state_t> states;
        bool changed = false;
        // The lambdas capture these locals by reference, so all of them run before this method
        // returns.
        const std::vector<std::function<bool()>> forwards = {
            [&] { return facade.is_connection_enable(); },
            [&] { return facade.is_send_video_data_enable(); },
            [&] { return facade.send_preempted_notice(); },
            [&] { return facade.send_audio_params_update(); },
            [&] { return facade.send_video_params_update(); },
            [&] { return facade.send_audio_header_update(); },
            [&] { return facade.send_mobile_switch_screen(screen_type_t{}); },
            [&] { return facade.send_video_header_update(); },
            [&] { return facade.send_query_devices_update(); },
            [&] { return facade.send_audio_data(&byte, 1, 0, 0); },
            [&] { return facade.send_video_data(&byte, 1, 0, 0, true); },
            [&] { return facade.send_cursor_data(cursor, &byte, 1); },
            [&] { return facade.send_cursor_shape(shape_t{}); },
            [&] { return facade.send_png_cursor_data(png, &byte, 1); },
            [&] { return facade.send_control_data(&byte, 1, 0); },
            [&] { return facade.send_clipboard_data(&byte, 1); },
            [&] { return facade.send_screenshot_data(screenshot, false, &byte, 1, 1); },
            [&] { return facade.send_exit_notification(&byte, 1); },
            [&] { return facade.get_states(states, changed); },
        };
        for (size_t i = 0; i < forwards.size(); ++i) {
            // The index in the message names the forward by its place in the list above; for
            // example, 9 is send_audio_data.
            EXPECT_FALSE(forwards[i]()) << "forward " << i;
        }
    }

    // The fixture is rebuilt for each test, so the facade's destructor runs at the end of every
    // test.
    WebnetManager facade;
};

TEST_F(WebnetManagerTest, WithoutARunningImplementationEveryForwardIsFalse) {
    expect_every_forward_false();
    // A null host makes init fail, and the facade must then behave exactly as if it had never been
    // initialised.
    EXPECT_FALSE(facade.init(nullptr, host_params(1, 0)));
    expect_every_forward_false();
    // Exit is called twice on a facade that never ran: the repeat must neither crash nor change
    // any forward's result.
    facade.exit();
    facade.exit();
    expect_every_forward_false();
}

TEST_F(WebnetManagerTest, AFailedInitKeepsNothingAndALaterGoodInitRuns) {
    // Init must reject UDP enabled with port 0 and keep nothing from the attempt, so the later
    // good init starts clean.
    webnet_params_t broken = host_params(1, 0);
    broken.udp_enable = true;  // on port 0
    EXPECT_FALSE(facade.init(&host, broken));
    expect_every_forward_false();

    // A port kept for this process, which no other socket takes once it is closed.
    const unsigned short port = free_port();
    ASSERT_TRUE(facade.init(&host, host_params(1, port)));
    // Running, nobody in control yet.
    EXPECT_FALSE(facade.is_connection_enable());
    // With no controller in control, the connection check is false while video sending is already
    // enabled.
    EXPECT_TRUE(facade.is_send_video_data_enable());
    // With host_params(1, port) the registration reports the port as its free port; the next test
    // uses 2 and reads the professional port.
    ASSERT_EQ(registration().free_port(), port);
    EXPECT_TRUE(port_accepts(port));

    facade.exit();
    expect_every_forward_false();
    // After exit the listener is closed, so the same port no longer accepts.
    EXPECT_FALSE(port_accepts(port));
    // Deleting the implementation ended the link, and that is not a loss.
    EXPECT_TRUE(service.wait_closed());
    // A plain exit calls neither the terminate hook nor the host's do_exit.
    EXPECT_TRUE(terminate.calls().empty());
    EXPECT_EQ(host.count("do_exit"), 0u);
}

TEST_F(WebnetManagerTest, DestroyingARunningFacadeStopsTheSessionManager) {
    const unsigned short port = free_port();
    {
        // Leaving the inner scope runs the destructor without exit, and the destructor alone must
        // close the listener.
        WebnetManager running;
        ASSERT_TRUE(running.init(&host, host_params(2, port)));
        ASSERT_EQ(registration().professional_port(), port);
        EXPECT_TRUE(port_accepts(port));
    }
    EXPECT_FALSE(port_accepts(port));
    EXPECT_TRUE(terminate.calls().empty());
}

}  // namespace
