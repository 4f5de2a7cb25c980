// test-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/transport_fixture.h"

namespace {

class EnetRaceTest : public TransportFixture {};

// The sender holds back after its first sends until the exit begins, so the
// queue cannot grow without bound while this thread waits for the processor.
TEST_F(EnetRaceTest, SendRacingExitStopsWithFalse) {
    connect_peer();
    deliver(0, "0");
    auto channel = service.channel("0");
    std::atomic<long> sent{0};
    std::atomic<bool> exit_started{false};
    std::thread sender([&] {
        const char payload[64] = {};
        while (channel->send_data(payload, sizeof(payload), sent % 2 == 0)) {
            if (++sent == 100) {
                while (!exit_started) {
                    std::this_thread::yield();
                }
            }
        }
    });
    while (sent < 100) {
        std::this_thread::yield();
    }
    exit_started = true;
    manager.exit();
    sender.join();
    EXPECT_FALSE(channel->send_data("z", 1, true));
}

// The opener opens a few channels, then goes on while the exit runs; it stops
// short of the 255 ids, so only the exit can make an open fail.
TEST_F(EnetRaceTest, OpenChannelRacingExitReturns) {
    connect_peer();
    auto connection = service.connection();
    std::atomic<int> opened{0};
    std::atomic<bool> exit_started{false};
    std::thread opener([&] {
        while (opened < 250 && connection->open_channel()) {
            if (++opened == 5) {
                while (!exit_started) {
                    std::this_thread::yield();
                }
            }
        }
    });
    while (opened < 5) {
        std::this_thread::yield();
    }
    exit_started = true;
    manager.exit();
    opener.join();
    EXPECT_EQ(connection->open_channel(), nullptr);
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

// Sends from several threads wake the host thread as they queue; on each
// channel the packets of each thread arrive whole and in the order sent.
TEST_F(EnetRaceTest, PacketsQueuedFromSeveralThreadsArriveInOrderPerChannel) {
    connect_peer();
    deliver(0, "0");
    deliver(1, "1");
    const int threads = 4, per_thread = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        // Two threads share each channel.
        auto channel = service.channel(std::to_string(t % 2));
        ASSERT_TRUE(channel);
        senders.emplace_back([channel, t] {
            for (int seq = 0; seq < per_thread; ++seq) {
                const std::string payload = std::to_string(t) + ":" + std::to_string(seq);
                EXPECT_TRUE(channel->send_data(payload.data(), payload.size(), true));
            }
        });
    }
    std::map<int, int> next_seq;  // per thread
    int received = 0;
    RawEnetPeer::Event event;
    while (received < threads * per_thread && peer.wait(ENET_EVENT_TYPE_RECEIVE, event)) {
        ++received;
        const size_t colon = event.data.find(':');
        ASSERT_NE(colon, std::string::npos) << event.data;
        const int t = std::stoi(event.data.substr(0, colon));
        EXPECT_EQ(event.channel, t % 2) << event.data;
        EXPECT_EQ(std::stoi(event.data.substr(colon + 1)), next_seq[t]++) << event.data;
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(received, threads * per_thread);
}

// A user thread answers each packet as soon as it is delivered, so its reply
// is queued while the host thread is about to wait, watches or sleeps: every
// reply goes out, in order.
TEST_F(EnetRaceTest, RepliesQueuedFromAnotherThreadAfterEachDeliveryAllArriveInOrder) {
    connect_peer();
    deliver(0, "0");
    auto channel = service.channel("0");
    ASSERT_TRUE(channel);
    const int rounds = 200;
    std::thread replier([&] {
        for (int n = 1; n <= rounds && service.wait_for("recv " + std::to_string(n)); ++n) {
            const std::string reply = std::to_string(n);
            EXPECT_TRUE(channel->send_data(reply.data(), reply.size(), true));
        }
    });
    int answered = 0;
    while (answered < rounds) {
        const std::string request = std::to_string(answered + 1);
        peer.send(0, request);
        const std::string reply = peer_receives();
        EXPECT_EQ(reply, "0:" + request);
        if (reply != "0:" + request) {
            break;
        }
        ++answered;
    }
    replier.join();
    EXPECT_EQ(answered, rounds);
}

}  // namespace
