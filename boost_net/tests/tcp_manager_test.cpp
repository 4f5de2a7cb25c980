/*
 * Tests TcpManager through the Listening, Client and RecordingService helpers: init argument
 * checks and failure paths, accepting and connecting, address queries, the send queue (fill, join,
 * share) and its cap, receive-buffer slicing, the water mark and the consuming calls, and how exit
 * and stop end callbacks. Each test builds its own managers, so no state is shared between tests.
 * RecordingService records each callback as a named event ("accept", "recv", "send", "close",
 * "connect"). Tests count those events, or wait for them with wait_for, and use quiet_for to give
 * late callbacks on manager threads time to appear.
 */
#include <sys/mman.h>

#include <thread>

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "support/tcp_test_support.h"
#include "tcp_send_buffer.h"
#include "test_support/eventually.h"

using namespace TcpTest;
using BoostNet::TcpManager;

// For each case, create_connection must give the same result as init. A failed init leaves no
// running manager, so the connect returns false. A started manager accepts an async connect to a
// closed port and returns true, and the failure comes later. The case "junk" with no ports
// succeeds because the address text is not parsed when the port count is 0.
TEST(TcpManagerInit, RejectsBadArguments) {
    RecordingService service;
    unsigned short port = 0;
    struct Case {
        const char* name;
        BoostNet::TcpServiceBase* service;
        unsigned long threads;
        const char* ip;
        unsigned short* ports;
        unsigned long count;
        bool result;
    } cases[] = {
        {"no service", nullptr, 1, nullptr, nullptr, 0, false},
        {"no threads", &service, 0, nullptr, nullptr, 0, false},
        {"ports null with a count", &service, 1, nullptr, nullptr, 1, false},
        {"empty address with a port", &service, 1, "", &port, 1, false},
        {"address not IPv4", &service, 1, "::1", &port, 1, false},
        {"address text not looked at without ports", &service, 1, "junk", nullptr, 0, true},
        {"any address", &service, 1, nullptr, &port, 1, true},
    };
    // A fresh manager for each case, so one case's successful init cannot affect the next.
    for (const Case& c : cases) {
        TcpManager manager;
        EXPECT_EQ(manager.init(c.service, c.threads, c.ip, c.ports, c.count, nullptr, nullptr, nullptr),
                  c.result)
            << c.name;
        // A manager whose init failed is not started.
        EXPECT_EQ(manager.create_connection("127.0.0.1", closed_port(), false, nullptr, nullptr, 0), c.result)
            << c.name;
    }
}

TEST(TcpManagerInit, SecondInitFailsAndKeepsTheRunningManager) {
    Listening l;
    ASSERT_TRUE(l.started);
    unsigned short other = 0, bound = 0;
    // A second init on a started manager returns false and never writes its bound-port output, so
    // bound stays 0. The original listener still accepts.
    EXPECT_FALSE(l.manager.init(&l.service, 1, "127.0.0.1", &other, 1, nullptr, nullptr, &bound));
    EXPECT_EQ(bound, 0);
    Client client(l.port);
    EXPECT_TRUE(l.accept(client));
}

TEST(TcpManagerInit, PortInUseFailsAndClosesEarlierListeners) {
    Listening busy;
    ASSERT_TRUE(busy.started);
    RecordingService service;
    TcpManager manager;
    // The first port, 0, binds a free port and reports it in bound[0]. The second collides with
    // busy. The earlier listener must be closed again (refused), and the manager must be left not
    // started.
    unsigned short ports[] = {0, busy.port};
    unsigned short bound[] = {0, 0};
    EXPECT_FALSE(manager.init(&service, 1, "127.0.0.1", ports, 2, nullptr, nullptr, bound));
    ASSERT_NE(bound[0], 0);
    EXPECT_TRUE(refused(bound[0]));
    EXPECT_FALSE(manager.create_connection("127.0.0.1", busy.port, false, nullptr, nullptr, 0));
}

TEST(TcpManager, AcceptsOnPortZeroWithAddressesAndEchoes) {
    Listening l;
    ASSERT_TRUE(l.started);
    ASSERT_NE(l.port, 0);
    l.service.echo = true;
    Client client(l.port);
    auto conn = l.accept(client);
    // The accept event carries port 0 as passed to init, not the bound port held in l.port.
    EXPECT_EQ(l.service.events_of("accept")[0].port, 0);  // the port init was given
    std::string address;
    unsigned short port = 0;
    conn->get_peer_address(address, port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, client.local_port());
    conn->get_host_address(address, port);
    EXPECT_EQ(port, l.port);

    std::string message(3000, 'x');
    // Byte i is (i*7) mod 256. Because 7 is odd, this takes all 256 values, so the echo covers
    // non-text bytes.
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>(i * 7);
    }
    ASSERT_TRUE(client.send_all(message));
    EXPECT_EQ(client.read_exact(message.size()), message);
    EXPECT_TRUE(l.service.wait_for("send"));
}

TEST(TcpManager, SendBufferFillArguments) {
    Listening l;
    Client client(l.port);
    auto conn = l.accept(client);
    char byte = 'a';
    // A length of 0 is a successful no-op whether the pointer is null or not. A null pointer with
    // a nonzero length is rejected.
    EXPECT_TRUE(conn->send_buffer_fill(nullptr, 0));
    EXPECT_FALSE(conn->send_buffer_fill(nullptr, 5));
    EXPECT_TRUE(conn->send_buffer_fill(&byte, 0));
    EXPECT_TRUE(conn->send_buffer_fill(&byte, 1));
    EXPECT_EQ(client.read_exact(1), "a");  // the empty sends put nothing on the wire
}

TEST(TcpManager, BlocksFromOneThreadArriveInOrder) {
    Listening l;
    Client client(l.port);
    auto conn = l.accept(client);
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        // Block i is 1000+i bytes of 'A'+i%26, so neighbouring blocks differ in both length and
        // letter. The total is 50*1000 + 1225 = 51225 bytes.
        std::string block(1000 + i, static_cast<char>('A' + i % 26));
        expected += block;
        ASSERT_TRUE(conn->send_buffer_fill(block.data(), block.size()));
    }
    EXPECT_EQ(client.read_exact(expected.size()), expected);
    // The last write's completion may still be on its way after the peer has the bytes.
    EXPECT_TRUE(eventually([&] { return conn->send_buffer_size() == 0; }));
    EXPECT_EQ(conn->send_buffer_bytes(), 0u);
    EXPECT_TRUE(l.service.wait_for("send"));
}

// A backlog far beyond the socket buffers leaves in partial writes that end
// anywhere: inside a block, between copied and shared bytes, across blocks.
TEST(TcpManager, BacklogOfMixedBlocksArrivesByteExact) {
    Listening l;
    Client client(l.port);
    auto conn = l.accept(client);
    // The sizes include 1 MiB and 300000 bytes, so the queue far exceeds the socket buffers and
    // writes complete only in part.
    const size_t sizes[] = {1, 70001, 7, 4096, 300000, 65536, 6, 1 << 20, 511};
    std::string expected;
    for (size_t i = 0; i < 90; ++i) {
        // The head is 6 to 10 bytes and the body is sizes[i%9]. Byte b of head+body is (i*131 +
        // b*7) truncated to a char, so every block carries a pattern of its own.
        std::string head(6 + i % 5, '\0'), body(sizes[i % 9], '\0');
        for (size_t b = 0; b < head.size() + body.size(); ++b) {
            (b < head.size() ? head[b] : body[b - head.size()]) = static_cast<char>(i * 131 + b * 7);
        }
        // i%3 rotates the three ways to queue: fill copies one contiguous range, join takes head
        // and body from two pointers, and share takes a head pointer plus a body held in a shared
        // vector. For fill, the temporary head+body lives until the call returns.
        switch (i % 3) {
            case 0:
                ASSERT_TRUE(conn->send_buffer_fill((head + body).data(), head.size() + body.size()));
                break;
            case 1:
                ASSERT_TRUE(conn->send_buffer_join(head.data(), head.size(), body.data(), body.size()));
                break;
            default:
                ASSERT_TRUE(conn->send_buffer_share(
                    head.data(), head.size(),
                    std::make_shared<const std::vector<unsigned char>>(body.begin(), body.end())));
        }
        expected += head + body;
    }
    EXPECT_TRUE(client.read_exact(expected.size()) == expected);
    EXPECT_TRUE(l.service.wait_for("send"));
}

// accept_result false makes the service refuse on_accept. The connection is then closed and
// reported through on_close for the same pointer, with no recv.
TEST(TcpManager, RefusedAcceptClosesAndReportsClose) {
    Listening l;
    l.service.accept_result = false;
    Client client(l.port);
    auto conn = l.accept(client);
    EXPECT_TRUE(client.sees_close());
    ASSERT_TRUE(l.service.wait_for("close"));
    EXPECT_EQ(l.service.events_of("close")[0].conn, conn);
    EXPECT_EQ(l.service.count("recv"), 0u);
}

// The first client leaves its scope, which is a peer close and gives one on_close. The second
// connection is closed locally three times, twice before its close event and once after it. Only
// one close per connection, 2 in all, may be recorded.
TEST(TcpManager, PeerCloseAndDoubleCloseGiveOneOnClose) {
    Listening l;
    {
        Client client(l.port);
        l.accept(client);
    }
    ASSERT_TRUE(l.service.wait_for("close", 1));
    Client second(l.port);
    auto conn = l.accept(second);
    conn->close();
    conn->close();
    EXPECT_TRUE(second.sees_close());
    ASSERT_TRUE(l.service.wait_for("close", 2));
    conn->close();
    quiet_for(50ms);
    EXPECT_EQ(l.service.count("close"), 2u);
    EXPECT_EQ(l.service.count("recv"), 0u);
}

// The first recv sets the mark to 100 without consuming, leaving 1 byte unread. Adding 59 makes
// 60, which is below the mark, so no new recv follows. Adding 40 makes exactly 100, so recv fires
// and sees 100.
TEST(TcpManager, WaterMarkHoldsBackOnRecv) {
    Listening l;
    l.service.recv_handler = [](BoostNet::TcpConnectionPtr conn) {
        conn->recv_buffer_water_mark(100);
        return true;
    };
    Client client(l.port);
    l.accept(client);
    client.send_all("x");  // the first on_recv sets the mark and consumes nothing
    ASSERT_TRUE(l.service.wait_for("recv", 1));
    std::vector<unsigned long> sizes;
    l.service.recv_handler = nullptr;
    std::mutex m;
    l.service.recv_handler = [&](BoostNet::TcpConnectionPtr conn) {
        std::lock_guard<std::mutex> lock(m);
        sizes.push_back(conn->recv_buffer_size());
        return true;
    };
    client.send_all(std::string(59, 'y'));  // 60 unread
    quiet_for(100ms);
    EXPECT_EQ(l.service.count("recv"), 1u);
    client.send_all(std::string(40, 'z'));  // 100 unread
    ASSERT_TRUE(l.service.wait_for("recv", 2));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(sizes.back(), 100u);
}

// Bytes that arrive together are shown 512 at a time, however many one read takes.
TEST(TcpManager, BytesArrivingAtOnceAreShownInSlicesOf512) {
    // The 1500 bytes are in the socket before the first read. Left unconsumed, the view grows 512,
    // 1024, 1500. Consumed each time, it shows 512, 512, 476, where 476 = 1500 - 1024. The last
    // view is then the whole input or bytes from 1024 onward.
    struct Case {
        const char* name;
        bool consume;
        std::vector<unsigned long> unread;
    } cases[] = {
        {"nothing consumed", false, {512, 1024, 1500}},
        {"all consumed", true, {512, 512, 476}},
    };
    for (const Case& c : cases) {
        Listening l(1, false);
        std::mutex m;
        std::vector<unsigned long> unread;
        std::string seen;
        l.service.recv_handler = [&](BoostNet::TcpConnectionPtr conn) {
            std::lock_guard<std::mutex> lock(m);
            unread.push_back(conn->recv_buffer_size());
            seen.assign(conn->recv_buffer_data(), conn->recv_buffer_size());
            if (c.consume) {
                conn->recv_buffer_drop(conn->recv_buffer_size());
            }
            return true;
        };
        ASSERT_TRUE(l.start());
        std::string bytes(1500, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 13 + 1);
        }
        Client client(l.port);
        // In the socket before the connection's first read.
        ASSERT_TRUE(client.send_all(bytes));
        l.accept(client);
        ASSERT_TRUE(l.service.wait_for("recv", 3)) << c.name;
        quiet_for(50ms);
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(unread, c.unread) << c.name;
        EXPECT_EQ(seen, c.consume ? bytes.substr(1024) : bytes) << c.name;
    }
}

// The first recv sees "abcd" (4 < 8) and keeps it. The second sees "abcdefgh": a move of 9 fails
// and takes nothing (0), a copy to null fails (0), a move of 8 succeeds (1) and leaves size 0, and
// drop(1) on the empty buffer fails (0). That gives "001abcdefgh00".
TEST(TcpManager, UnconsumedBytesStayAtTheFrontAndMoveIsAllOrNothing) {
    Listening l;
    std::mutex m;
    std::vector<std::string> results;
    l.service.recv_handler = [&](BoostNet::TcpConnectionPtr conn) {
        std::lock_guard<std::mutex> lock(m);
        unsigned long n = conn->recv_buffer_size();
        if (n < 8) {
            return true;  // keep them for the next read
        }
        std::string copy(9, '\0');
        bool too_many = conn->recv_buffer_move(&copy[0], 9);
        bool null_dst = conn->recv_buffer_copy(nullptr, 1);
        bool exact = conn->recv_buffer_move(&copy[0], 8);
        results.push_back(std::to_string(too_many) + std::to_string(null_dst) + std::to_string(exact) +
                          copy.substr(0, 8) + std::to_string(conn->recv_buffer_size()) +
                          std::to_string(conn->recv_buffer_drop(1)));
        return true;
    };
    Client client(l.port);
    l.accept(client);
    client.send_all("abcd");
    ASSERT_TRUE(l.service.wait_for("recv", 1));
    client.send_all("efgh");
    ASSERT_TRUE(l.service.wait_for("recv", 2));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "001abcdefgh00");
}

TEST(TcpManagerConnect, AsyncToClosedPortReportsNullWithUser) {
    RecordingService service;
    TcpManager manager;
    ASSERT_TRUE(manager.init(&service, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
    int tag = 0;
    ASSERT_TRUE(manager.create_connection("127.0.0.1", closed_port(), false, &tag, "0.0.0.0", 0));
    ASSERT_TRUE(service.wait_for("connect"));
    auto event = service.events_of("connect")[0];
    EXPECT_EQ(event.conn, nullptr);
    EXPECT_EQ(event.user, &tag);
}

// A sync connect to a closed port returns false and gives no callback. A name that cannot be
// resolved and a local address that cannot be parsed throw system_error instead of returning
// false.
TEST(TcpManagerConnect, SyncToClosedPortFailsWithoutCallback) {
    RecordingService service;
    TcpManager manager;
    ASSERT_TRUE(manager.init(&service, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(manager.create_connection("127.0.0.1", closed_port(), true, nullptr, nullptr, 0));
    // An empty label: the resolver refuses the name itself, without asking a nameserver.
    EXPECT_THROW(manager.create_connection("no-such-host..invalid", "80", true, nullptr, nullptr, 0),
                 boost::system::system_error);
    EXPECT_THROW(manager.create_connection("127.0.0.1", 1, false, nullptr, "not-an-ip", 0),
                 boost::system::system_error);
    quiet_for(50ms);
    EXPECT_EQ(service.count("connect"), 0u);
}

TEST(TcpManagerConnect, BothWaysReachAListenerFromABoundLocalEnd) {
    Listening l;
    l.service.echo = true;
    RecordingService service;
    TcpManager manager;
    ASSERT_TRUE(manager.init(&service, 2, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
    int tags[2];
    for (bool sync : {false, true}) {
        ASSERT_TRUE(manager.create_connection("localhost", l.port, sync, &tags[sync], "127.0.0.1", 0));
    }
    ASSERT_TRUE(service.wait_for("connect", 2));
    ASSERT_TRUE(l.service.wait_for("accept", 2));
    for (const Event& event : service.events_of("connect")) {
        ASSERT_NE(event.conn, nullptr);
        std::string address;
        unsigned short port = 0;
        event.conn->get_peer_address(address, port);
        EXPECT_EQ(port, l.port);
        EXPECT_TRUE(event.conn->send_buffer_fill("ping", 4));
    }
    // The listener echoes, so the 4 bytes of "ping" from each of the two connections come back as
    // 8 bytes.
    EXPECT_TRUE(service.wait_received(8));
    EXPECT_EQ(service.received(), "pingping");
}

// create_connection fails both before init and after exit. stop on a manager that is not running
// must leave everything unchanged.
TEST(TcpManagerLifetime, CreateConnectionWhenNotStarted) {
    RecordingService service;
    TcpManager manager;
    EXPECT_FALSE(manager.create_connection("127.0.0.1", 1, false, nullptr, nullptr, 0));
    ASSERT_TRUE(manager.init(&service, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
    manager.exit();
    EXPECT_FALSE(manager.create_connection("127.0.0.1", 1, false, nullptr, nullptr, 0));
    manager.stop();  // no effect when not started
    EXPECT_EQ(service.count("connect"), 0u);
}

// exit with two open connections closes both peers but raises neither on_close nor on_recv. The
// connection object stays usable: fill fails, close is harmless and the peer address can still be
// read. The same manager can then init again on its listening port.
TEST(TcpManagerLifetime, ExitWithOpenConnectionsGivesNoCallbackAndConnectionsFailAfterwards) {
    Listening l;
    Client a(l.port);
    auto conn = l.accept(a);
    Client b(l.port);
    l.accept(b);
    l.manager.exit();
    EXPECT_TRUE(a.sees_close());
    b.send_all("late");
    quiet_for(50ms);
    EXPECT_EQ(l.service.count("close"), 0u);
    EXPECT_EQ(l.service.count("recv"), 0u);
    // The connection outlives its manager without touching freed I/O state.
    EXPECT_FALSE(conn->send_buffer_fill("x", 1));
    conn->close();
    std::string address;
    unsigned short port = 0;
    conn->get_peer_address(address, port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_TRUE(l.manager.init(&l.service, 1, "127.0.0.1", &l.port_arg, 1, nullptr, nullptr, &l.port));
}

TEST(TcpManagerLifetime, StoppedManagerRunsNoCallbacks) {
    Listening l;
    Client client(l.port);
    auto conn = l.accept(client);
    // After stop, fill still queues and returns true, but no recv or send callback runs for either
    // direction.
    l.manager.stop();
    EXPECT_TRUE(conn->send_buffer_fill("x", 1));  // accepted, never runs
    client.send_all("data");
    quiet_for(50ms);
    EXPECT_EQ(l.service.count("recv"), 0u);
    EXPECT_EQ(l.service.count("send"), 0u);
}

TEST(TcpManagerSendCap, OverflowingTheQueueClosesTheConnection) {
    Listening l;
    Client client(l.port);
    auto conn = l.accept(client);
    // Reserved address space only: the cap is checked before any byte is read.
    size_t len = BoostNet::TcpSendBuffer::max_queued_bytes + 1;
    // MAP_NORESERVE reserves one byte past the queue cap without backing memory. The call must
    // fail on the length alone, before any byte is read.
    void* huge = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(huge, MAP_FAILED);
    // Overflowing the cap both fails the call and closes the connection. Afterwards the peer sees
    // the close, on_close is reported and no queued bytes remain.
    EXPECT_FALSE(conn->send_buffer_fill(huge, len));
    munmap(huge, len);
    EXPECT_TRUE(client.sees_close());
    EXPECT_TRUE(l.service.wait_for("close"));
    EXPECT_EQ(conn->send_buffer_bytes(), 0u);
}
