// test-labels: tsan
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/tcp_test_support.h"

using namespace TcpTest;

// Four threads each queue 100 blocks of 700 bytes on one connection. Each block is a single letter
// 'a' + t*5 + b%5, so thread 0 uses a..e and thread 3 uses p..t. The client reads all 4*100*700 =
// 280000 bytes and checks that no block was split by another thread's bytes.
TEST(TcpConcurrency, BlocksFromSeveralThreadsStayWhole) {
    Listening l(2);
    Client client(l.port);
    auto conn = l.accept(client);
    ASSERT_NE(conn, nullptr);

    const int threads = 4, blocks = 100, block_size = 700;
    std::atomic<bool> done{false};
    // The watcher polls send_buffer_size while the senders run. The value must never exceed 400,
    // which is the number of blocks sent in all.
    std::thread watcher([&] {
        while (!done) {
            EXPECT_LE(conn->send_buffer_size(), static_cast<uint32_t>(threads * blocks));
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int b = 0; b < blocks; ++b) {
                std::string block(block_size, static_cast<char>('a' + t * 5 + b % 5));
                EXPECT_TRUE(conn->send_buffer_fill(block.data(), block.size()));
            }
        });
    }
    // The read runs on this thread while the senders may still be queueing. The senders are joined
    // only after every byte has arrived.
    std::string all = client.read_exact(threads * blocks * block_size);
    for (auto& sender : senders) {
        sender.join();
    }
    done = true;
    watcher.join();
    ASSERT_EQ(all.size(), static_cast<size_t>(threads * blocks * block_size));
    // Each 700-byte slot must be 700 copies of its own first byte. A block interleaved with bytes
    // from another block fails here and reports its offset.
    for (size_t at = 0; at < all.size(); at += block_size) {
        EXPECT_EQ(all.substr(at, block_size), std::string(block_size, all[at])) << "block at " << at;
    }
}

// The recv handler sleeps 50ms on a manager thread while the test thread calls close twice.
// on_close must come only after the handler has returned, which recv_left shows. After a further
// 20ms of quiet, exactly one close must have been recorded.
TEST(TcpConcurrency, CloseFromAnotherThreadWaitsForTheRunningCallback) {
    // Built with false, so the recv handler can be set before l.start() runs the manager.
    Listening l(1, false);
    RecordingService& service = l.service;
    std::atomic<bool> in_recv{false}, recv_left{false};
    service.recv_handler = [&](BoostNet::TcpConnectionPtr) {
        in_recv = true;
        std::this_thread::sleep_for(50ms);
        recv_left = true;
        return true;
    };
    ASSERT_TRUE(l.start());
    Client client(l.port);
    auto conn = l.accept(client);
    ASSERT_NE(conn, nullptr);
    client.send_all("x");
    // Spin until the handler is running, so both close calls land while it is inside on_recv.
    while (!in_recv) {
        std::this_thread::yield();
    }
    conn->close();
    conn->close();
    ASSERT_TRUE(service.wait_for("close"));
    EXPECT_TRUE(recv_left);
    EXPECT_TRUE(client.sees_close());
    quiet_for(20ms);
    EXPECT_EQ(service.count("close"), 1u);
}

// A read of many slices: a close from another thread while the first slice
// is shown ends the delivery there; on_close is the last callback.
TEST(TcpConcurrency, CloseFromAnotherThreadInTheMiddleOfALargeReadStopsItsSlices) {
    Listening l(1, false);
    RecordingService& service = l.service;
    std::atomic<bool> in_recv{false}, close_called{false};
    service.recv_handler = [&](BoostNet::TcpConnectionPtr) {
        in_recv = true;
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS));
        // The handler holds the first slice until the test has called close, or until the deadline
        // passes. This keeps the close in the middle of the delivery.
        while (!close_called && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return true;
    };
    ASSERT_TRUE(l.start());
    Client client(l.port);
    // The 32 KiB is already in the socket before accept, so one read holds many slices. Only one
    // recv event may follow, because the close cuts the rest.
    ASSERT_TRUE(client.send_all(std::string(32 * 1024, 'r')));
    auto conn = l.accept(client);
    ASSERT_NE(conn, nullptr);
    while (!in_recv) {
        std::this_thread::yield();
    }
    conn->close();
    close_called = true;
    ASSERT_TRUE(service.wait_for("close"));
    EXPECT_TRUE(client.sees_close());
    quiet_for(50ms);
    EXPECT_EQ(service.count("recv"), 1u);
    EXPECT_EQ(service.count("close"), 1u);
    auto events = service.events_of("close");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].conn, conn);
}

// Eight client threads each send 2000 bytes of their own letter to an echoing listener that runs
// on two threads. echoed counts the clients whose reply matched exactly, so it must reach 8.
TEST(TcpConcurrency, ManyClientsOnTwoThreadsAllEcho) {
    Listening l(2);
    RecordingService& service = l.service;
    service.echo = true;
    unsigned short port = l.port;
    std::vector<std::thread> clients;
    std::atomic<int> echoed{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            Client client(port);
            std::string message(2000, static_cast<char>('A' + i));
            client.send_all(message);
            echoed += client.read_exact(message.size()) == message;
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    EXPECT_EQ(echoed.load(), 8);
    // Each client closes when its Client goes out of scope at the end of its thread, so eight
    // on_close events are expected.
    EXPECT_TRUE(service.wait_for("close", 8));
    l.manager.exit();
}
