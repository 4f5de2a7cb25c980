// test-labels: tsan
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "raw_tcp_manager.h"
#include "support/raw_test_support.h"

using namespace RawTest;

namespace {

// Payload: sender number, sequence number, then filler derived from both.
std::string make_payload(uint32_t sender, uint32_t seq) {
    size_t size = 8 + (seq * 977 + sender * 131) % 3000;
    std::string payload(size, '\0');
    std::memcpy(&payload[0], &sender, 4);
    std::memcpy(&payload[4], &seq, 4);
    for (size_t i = 8; i < size; ++i) {
        // Each filler byte depends on sender, seq and position, so a frame rebuilt from its own
        // header matches only if no byte of another frame slipped into it.
        payload[i] = static_cast<char>(sender * 31 + seq + i);
    }
    return payload;
}

// Starts the client with no listener, asks for n connections to port, and returns once n
// on_connect calls have been recorded.
std::vector<Connection> connect_clients(RawTcpManager& client, RecordingService& service, unsigned short port,
                                        size_t n) {
    unsigned short unused = 0;
    EXPECT_TRUE(client.init(&service, "", 0, unused));
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(client.create_connection("127.0.0.1", port, nullptr));
    }
    EXPECT_TRUE(service.wait_for([&] { return service.connected.size() == n; }));
    // The copy is taken under the service lock because callbacks append to connected from the
    // transport's threads.
    auto lock = service.lock();
    return service.connected;
}

}  // namespace

TEST(RawTcpConcurrency, FramesFromManyThreadsNeverInterleave) {
    // The first case puts four threads on one connection; the second spreads sixteen threads over
    // eight connections, two each.
    struct Case {
        size_t connections, threads_per_connection;
    } cases[] = {{1, 4}, {8, 2}};
    for (const Case& c : cases) {
        Listening server;
        ASSERT_TRUE(server.started);
        RecordingService client_service;
        RawTcpManager client;
        std::vector<Connection> conns = connect_clients(client, client_service, server.port, c.connections);
        const uint32_t per_thread = 150;
        std::vector<std::thread> senders;
        for (size_t t = 0; t < c.connections * c.threads_per_connection; ++t) {
            // Thread t uses connection t % connections, so with eight connections threads 3 and 11
            // share conns[3].
            Connection conn = conns[t % c.connections];
            senders.emplace_back([conn, t] {
                for (uint32_t seq = 0; seq < per_thread; ++seq) {
                    std::string payload = make_payload(static_cast<uint32_t>(t), seq);
                    EXPECT_TRUE(conn->send_buffer_fill(payload.data(), payload.size()));
                }
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        // Every frame must arrive: 4 × 150 = 600 in the first case, 16 × 150 = 2400 in the second.
        size_t total = senders.size() * per_thread;
        ASSERT_TRUE(server.service.wait_frames(total));
        auto lock = server.service.lock();
        std::map<uint32_t, uint32_t> next_seq;
        for (const std::string& payload : server.service.frames) {
            uint32_t sender, seq;
            std::memcpy(&sender, payload.data(), 4);
            std::memcpy(&seq, payload.data() + 4, 4);
            // A frame whose bytes mixed with another's fails here, through a wrong header, a wrong
            // size or a wrong filler byte.
            ASSERT_EQ(payload, make_payload(sender, seq));
            // next_seq starts each sender at 0 through map insertion; frames of different threads
            // may interleave with one another, and only each thread's own sequence is checked.
            EXPECT_EQ(seq, next_seq[sender]++) << "frames of one thread keep their order";
        }
        // wait_frames stops once at least total frames are in, so this catches any extra frames.
        EXPECT_EQ(server.service.frames.size(), total);
    }
}

// Send blocks are reused once written: each frame must carry exactly its
// own bytes, whatever the sizes of the frames written before it. Frames
// alternate between a copied payload and one shared by two connections, each
// to a server of its own.
TEST(RawTcpConcurrency, ReusedSendBlocksNeverCarryStaleBytes) {
    Listening servers[2];
    RecordingService client_service;
    RawTcpManager client;
    unsigned short unused = 0;
    ASSERT_TRUE(client.init(&client_service, "", 0, unused));
    for (Listening& server : servers) {
        ASSERT_TRUE(server.started);
        ASSERT_TRUE(client.create_connection("127.0.0.1", server.port, nullptr));
    }
    ASSERT_TRUE(client_service.wait_for([&] { return client_service.connected.size() == 2; }));
    std::vector<Connection> conns;
    {
        auto lock = client_service.lock();
        conns = client_service.connected;
    }
    // Sizes alternate large and small and include zero and values either side of 512 and 65536, so
    // a reused block often held more bytes than the next frame needs.
    const size_t sizes[] = {70000, 1, 0, 4096, 6, 1 << 20, 511, 512, 513, 3, 65536, 200000, 17, 65537, 2};
    std::vector<std::string> expected;
    auto send = [&](size_t size) {
        std::string payload(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The pattern depends on the frame's index as well as the position: frame 0 has byte i
            // = 7i and frame 15 has 1965 + 7i, truncated to char, so the same size in the second
            // pass sends different bytes.
            payload[i] = static_cast<char>(expected.size() * 131 + i * 7);
        }
        // Parity counts across both passes; with 15 sizes the burst flips it, so the 70000-byte
        // frame is copied the first time and shared the second.
        if (expected.size() % 2 == 0) {
            for (const Connection& conn : conns) {
                EXPECT_TRUE(conn->send_buffer_fill(payload.data(), payload.size()));
            }
        } else {
            auto shared = std::make_shared<const std::vector<unsigned char>>(payload.begin(), payload.end());
            for (const Connection& conn : conns) {
                EXPECT_TRUE(conn->send_buffer_share(shared));
            }
        }
        // Pushed only after sending, so expected.size() is the index used above for both pattern
        // and parity.
        expected.push_back(payload);
    };
    // One frame at a time, so each fill can take the block written before
    // it; then all of them in a burst.
    for (size_t size : sizes) {
        send(size);
        for (Listening& server : servers) {
            ASSERT_TRUE(server.service.wait_frames(expected.size()));
        }
    }
    for (size_t size : sizes) {
        send(size);
    }
    for (Listening& server : servers) {
        ASSERT_TRUE(server.service.wait_frames(expected.size()));
        auto lock = server.service.lock();
        EXPECT_TRUE(server.service.frames == expected);
    }
    conns.clear();
    client.exit();
}

// Each sender keeps its connections' queues short until the exit begins, so
// the queue cap cannot close one first, and the exit waits until every sender
// has sent a while.
TEST(RawTcpConcurrency, ExitWhileOtherThreadsSend) {
    Listening server;
    ASSERT_TRUE(server.started);
    server.service.echo = true;
    RecordingService client_service;
    RawTcpManager client;
    std::vector<Connection> conns = connect_clients(client, client_service, server.port, 4);
    ASSERT_TRUE(server.service.wait_for([&] { return server.service.accepted.size() == 4; }));
    std::vector<Connection> server_side;
    {
        auto lock = server.service.lock();
        server_side = server.service.accepted;
    }
    const unsigned long queue_bound = 1 << 20;
    const int sends_before_exit = 100;
    std::atomic<bool> exited{false};
    std::atomic<int> refused_after_exit{0};
    std::vector<std::atomic<int>> sent(server_side.size());
    std::vector<std::thread> senders;
    for (size_t i = 0; i < server_side.size(); ++i) {
        senders.emplace_back([&, i] {
            std::string payload(1000, 'p');
            // Send until well after the exit.
            for (int after_exit = 0; after_exit < 100;) {
                // Read once per round, so the same value decides both the throttle and whether
                // this send is counted.
                bool was_exited = exited.load();
                // Before the exit, either queue above 1 MiB makes the sender yield instead of
                // sending.
                if (!was_exited && (server_side[i]->send_buffer_bytes() > queue_bound ||
                                    conns[i]->send_buffer_bytes() > queue_bound)) {
                    std::this_thread::yield();
                    continue;
                }
                bool sent_now = server_side[i]->send_buffer_fill(payload.data(), payload.size());
                // Only the server side's result is checked; this send keeps the client's queue and
                // the server's echo busy too.
                conns[i]->send_buffer_fill(payload.data(), payload.size());
                ++sent[i];
                if (was_exited) {
                    ++after_exit;
                    refused_after_exit += !sent_now;
                }
            }
        });
    }
    for (const std::atomic<int>& count : sent) {
        while (count < sends_before_exit) {
            std::this_thread::yield();
        }
    }
    // Sizes run from 8 to 3007 bytes and vary with both numbers: sender 0, seq 1 gives 8 + 977 =
    // 985 bytes, and sender 1, seq 0 gives 8 + 131 = 139.
    server.manager.exit();
    exited = true;
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(refused_after_exit.load(), 400);
    // exit does not report the connections it drops through on_close.
    EXPECT_EQ(server.service.closes, 0u);
    client.exit();
}
