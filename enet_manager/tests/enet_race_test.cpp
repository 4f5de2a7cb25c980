// test-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/transport_fixture.h"

namespace {

class EnetRaceTest : public TransportFixture {};

TEST_F(EnetRaceTest, SendRacingExitStopsWithFalse) {
    connect_peer();
    deliver(0, "0");
    auto channel = service.channel("0");
    std::atomic<long> sent{0};
    std::thread sender([&] {
        const char payload[64] = {};
        while (channel->send_data(payload, sizeof(payload), sent % 2 == 0)) {
            ++sent;
        }
    });
    while (sent < 100) {
        std::this_thread::yield();
    }
    manager.exit();
    sender.join();
    EXPECT_FALSE(channel->send_data("z", 1, true));
}

TEST_F(EnetRaceTest, OpenChannelRacingExitReturns) {
    connect_peer();
    auto connection = service.connection();
    std::atomic<int> opened{0};
    std::thread opener([&] {
        while (connection->open_channel()) {
            ++opened;
        }
    });
    while (opened < 5) {
        std::this_thread::yield();
    }
    manager.exit();
    opener.join();
    EXPECT_LT(opened, 255);
}

TEST_F(EnetRaceTest, ChannelClosedFromTwoThreadsReportsOnce) {
    connect_peer();
    for (int id = 0; id < 50; ++id) {
        deliver(static_cast<unsigned char>(id), std::to_string(id));
    }
    std::thread closer([&] {
        for (int id = 0; id < 50; ++id) {
            service.channel(std::to_string(id))->close();
        }
    });
    service.connection()->close();
    closer.join();
    ASSERT_TRUE(service.wait_for("disconnect"));
    const auto events = service.events();
    for (int id = 0; id < 50; ++id) {
        EXPECT_EQ(std::count(events.begin(), events.end(), "close " + std::to_string(id)), 1) << id;
    }
}

}  // namespace
