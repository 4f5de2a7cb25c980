// test-labels: tsan
// The video sender on several threads while one controller's handlers
// replace everything it reads of the session: the raw-TCP and ENet
// connections holding the video channel, the switch list, the in-control
// flag, the echo flag and the video permission. Under the sanitizers a torn
// read, a freed switch list or a dropped connection shows up here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/control_steps.h"
#include "test_support/loopback.h"
#include "test_support/manager_fixture.h"
#include "test_support/online_endpoint.h"
#include "test_support/test_controller.h"
#include "webnet_manager_impl.h"

namespace {

using transport_t = TestController::transport_t;

const char ONLINE_KEY[] = "racer";
const uint8_t VIDEO_CHANNEL = 1;

class SessionRaceTest : public ManagerFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ManagerFixture::SetUp());
        webnet_params_t params = online_params(endpoint.url());
        params.udp_enable = true;
        params.udp_port = free_udp_port();
        udp_port = params.udp_port;
        ASSERT_TRUE(manager.init(&control, params));
        port = static_cast<unsigned short>(registration().free_port());
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        manager.exit();
        ManagerFixture::TearDown();
    }

    // A fresh connection of the transport holding the session's video channel;
    // null when refused.
    std::unique_ptr<TestController> video_connection(transport_t transport, uint32_t access_key) {
        auto connection = TestController::connect(transport, transport == transport_t::enet ? udp_port : port,
                                                  MUST_HAPPEN_MS, VIDEO_CHANNEL);
        uint32_t reply = 0;
        if (!connection || !connection->open_channel(access_key, VIDEO_CHANNEL, reply) ||
            reply != access_key) {
            return nullptr;
        }
        return connection;
    }

    void allow_video(bool allowed) {
        std::list<std::string> keys = {ONLINE_KEY};
        online_switch_t permissions;
        permissions.video = allowed ? switch_t::ON : switch_t::OFF;
        manager.control_controllers(keys, permissions);
    }

    OnlineEndpoint endpoint;
    ControlHost control;
    WebnetManagerImpl manager;
    unsigned short port = 0;
    unsigned short udp_port = 0;
};

// Threads that run until stopped; a test that fails early stops them too.
struct Threads {
    std::atomic<bool> done{false};
    std::vector<std::thread> running;

    ~Threads() { stop(); }
    void stop() {
        done = true;
        for (std::thread& thread : running) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
};

TEST_F(SessionRaceTest, VideoSendersReadWhileHandlersReplaceEverything) {
    uint32_t key = 0;
    auto main = logged_in_controller(port, &key, ONLINE_KEY);
    ASSERT_TRUE(main);
    ASSERT_TRUE(video_params(*main, 2));
    ASSERT_EQ(capture_start(*main), 1);
    ASSERT_FALSE(data_start(*main, {all_on(), {1, false, true}}).empty());

    Threads senders;
    for (unsigned int index = 0; index < 3; ++index) {
        senders.running.emplace_back([&, index] {
            const std::vector<unsigned char> frame(64, static_cast<unsigned char>(index));
            for (unsigned long long pts = 1; !senders.done; ++pts) {
                manager.send_video_data(frame.data(), static_cast<unsigned int>(frame.size()), pts, index % 2,
                                        pts % 4 == 0);
                manager.is_send_video_data_enable();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    // Video flows before the handlers start replacing what the senders read.
    bytes_t body;
    ASSERT_TRUE(main->wait_message(0x62, body));

    std::unique_ptr<TestController> raw;
    std::unique_ptr<TestController> enet;
    bytes_t flagged(16);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool odd = round % 2 != 0;
        // The new connection takes the channel from its transport's old one,
        // which then closes; the other transport's connection holds it meanwhile.
        std::unique_ptr<TestController>& held = odd ? enet : raw;
        auto next = video_connection(odd ? transport_t::enet : transport_t::raw_tcp, key);
        ASSERT_TRUE(next);
        held = std::move(next);

        ASSERT_EQ(capture_start(*main), 1);
        ASSERT_FALSE(data_start(*main, {{0, false, !odd}, {1, false, odd}}).empty());
        allow_video(!odd);
        flagged[10] = odd ? 1 : 0;
        ASSERT_TRUE(main->send(0xC6, flagged));
        ASSERT_TRUE(main->wait_message(0xC6, body));
        if (odd) {
            ASSERT_EQ(capture_stop(*main), 1);
        } else {
            // In control with stream 0's video on: it reaches the new raw-TCP
            // connection, which the session prefers to ENet.
            ASSERT_TRUE(raw->wait_message(0x62, body));
        }
    }
    senders.stop();

    // Settled, the session gets video on raw TCP, which it prefers to ENet.
    allow_video(true);
    ASSERT_EQ(capture_start(*main), 1);
    ASSERT_FALSE(data_start(*main, {all_on()}).empty());
    const unsigned char frame[] = {7};
    ASSERT_TRUE(manager.send_video_data(frame, 1, 0, 0, true));
    do {
        ASSERT_TRUE(raw->wait_message(0x62, body));  // the senders' last frames may come first
    } while (body.size() != 17 + sizeof(frame));
    EXPECT_EQ(body.back(), 7);
}

}  // namespace
