/*
 * Checks the raw TCP transport's frame format against a separate peer program, then how init and
 * create_connection accept or refuse their arguments, how a connection to a closed port is
 * reported, and how refused frames, refused accepts, oversize payloads, close and exit behave.
 * Each test drives managers through RecordingService from the support code and waits on its
 * recorded callbacks; Pair gives a client manager already connected to a listening one.
 */
#include <cstring>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "raw_tcp_manager.h"
#include "support/raw_test_support.h"
#include "test_support/loopback.h"

using namespace RawTest;

namespace {

using Frames = std::vector<std::string>;

}  // namespace

TEST(RawTcpFraming, AgainstAnIndependentPeer) {
    // 64 MiB; at_limit expects a frame of exactly this size to be delivered, followed by a 5-byte
    // one.
    const size_t limit = 64u * 1024 * 1024;
    struct Case {
        const char* scenario;
        Frames frames;
        std::string output;
        std::vector<size_t> sizes;  // for frames too long to spell out
    } cases[] = {
        {"split", {"first", "second"}, "", {}},
        {"bytes", {"0123456789"}, "", {}},
        {"batch", {"one", "two", "three", "four"}, "", {}},
        {"empty", {"", "after"}, "", {}},
        {"bad_magic", {"good1", "good2"}, "closed", {}},
        {"too_long", {}, "closed", {}},
        {"at_limit", {}, "ok", {limit, 5}},
        {"roundtrip", {}, "ok", {3u * 1024 * 1024 + 3}},
        {"wire", {"abc"}, "515800000003616263", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Listening l;
        ASSERT_TRUE(l.started);
        l.service.echo = true;
        // A peer that exits with an error has a marker appended to its output, so it never matches
        // the expected text.
        EXPECT_EQ(run_peer(l.port, c.scenario), c.output);
        // One close means the peer's connection is over; exit then stops the transport so frames
        // can be read without the lock.
        ASSERT_TRUE(l.service.wait_closes(1));
        l.manager.exit();
        if (c.sizes.empty()) {
            EXPECT_EQ(l.service.frames, c.frames);
        } else {
            std::vector<size_t> sizes;
            for (const std::string& frame : l.service.frames) {
                sizes.push_back(frame.size());
            }
            EXPECT_EQ(sizes, c.sizes);
        }
        EXPECT_EQ(l.service.accepted.size(), 1u);
        // on_accept must have come exactly once, with 0 as its port argument, and neither on_send
        // nor on_error may have come.
        EXPECT_EQ(l.service.ports, std::vector<unsigned short>{0});
        EXPECT_EQ(l.service.other_calls, 0u);
    }
}

TEST(RawTcpManagerInit, ListenerChoicesAndFailures) {
    Listening l;
    ASSERT_TRUE(l.started);
    ASSERT_NE(l.port, 0);
    RecordingService service;
    RawTcpManager manager;
    unsigned short bound = 1234;
    // Each refusal here, including one for a port the listener already holds, leaves bound at
    // 1234.
    EXPECT_FALSE(manager.init(&service, "127.0.0.1", l.port, bound)) << "port in use";
    EXPECT_FALSE(manager.init(&service, "not an address", 0, bound));
    EXPECT_FALSE(manager.init(nullptr, "127.0.0.1", 0, bound));
    EXPECT_FALSE(manager.create_connection("127.0.0.1", l.port, nullptr)) << "not started";
    EXPECT_EQ(bound, 1234);

    // Without a listener init succeeds but still leaves bound untouched.
    EXPECT_TRUE(manager.init(&service, "", 0, bound)) << "no listener";
    EXPECT_EQ(bound, 1234);
    EXPECT_FALSE(manager.init(&service, "", 0, bound)) << "already running";
    int tag = 0;
    // The user pointer given here must come back with on_connect.
    ASSERT_TRUE(manager.create_connection("127.0.0.1", l.port, &tag));
    ASSERT_TRUE(service.wait_for([&] { return !service.connected.empty(); }));
    Connection conn;
    {
        auto lock = service.lock();
        conn = service.connected[0];
        EXPECT_EQ(service.users[0], &tag);
    }
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->send_buffer_fill("hello", 5));
    ASSERT_TRUE(l.service.wait_frames(1));
    auto lock = l.service.lock();
    EXPECT_EQ(l.service.frames, Frames{"hello"});
}

TEST(RawTcpManagerConnect, ClosedPortReportsNullConnection) {
    RecordingService service;
    RawTcpManager manager;
    unsigned short bound = 0;
    ASSERT_TRUE(manager.init(&service, "", 0, bound));
    // Kept for this process and never bound: nothing listens on it.
    const unsigned short port = free_port();
    ASSERT_NE(port, 0);
    int tag = 0;
    // create_connection succeeds even though nothing listens; the failure comes later as an
    // on_connect with a null connection and the same user pointer.
    ASSERT_TRUE(manager.create_connection("127.0.0.1", port, &tag));
    ASSERT_TRUE(service.wait_for([&] { return !service.connected.empty(); }));
    auto lock = service.lock();
    EXPECT_EQ(service.connected[0], nullptr);
    EXPECT_EQ(service.users[0], &tag);
}

namespace {

// A client manager connected to a listening one.
struct Pair {
    Pair() {
        unsigned short unused = 0;
        // Each step runs only if the one before succeeded, and a null connection from on_connect
        // also leaves started false.
        started = client.init(&client_service, "", 0, unused) &&
                  client.create_connection("127.0.0.1", server.port, nullptr) &&
                  client_service.wait_for([&] { return !client_service.connected.empty(); }) &&
                  server.service.wait_for([&] { return !server.service.accepted.empty(); });
        if (started) {
            auto lock = client_service.lock();
            conn = client_service.connected[0];
            started = conn != nullptr;
        }
    }

    Listening server;
    RecordingService client_service;
    RawTcpManager client;
    Connection conn;
    bool started = false;
};

}  // namespace

TEST(RawTcpConnection, RefusedFrameStopsTheBatchAndCloses) {
    Pair p;
    ASSERT_TRUE(p.started);
    // The server refuses only the payload stop; on_recv records a frame before returning its
    // result, which is why stop is among the frames.
    p.server.service.recv_result = [](const std::string& payload) { return payload != "stop"; };
    // Queued together, so they usually share one read; either way nothing
    // after the refused frame is delivered.
    for (const char* payload : {"a", "stop", "b"}) {
        EXPECT_TRUE(p.conn->send_buffer_fill(payload, std::strlen(payload)));
    }
    ASSERT_TRUE(p.client_service.wait_closes(1));
    ASSERT_TRUE(p.server.service.wait_closes(1));
    auto lock = p.server.service.lock();
    EXPECT_EQ(p.server.service.frames, (Frames{"a", "stop"}));
}

TEST(RawTcpConnection, RefusedAcceptCloses) {
    Listening l;
    // A refused accept must close the link on both the server and the client side.
    l.service.accept_result = false;
    RecordingService service;
    RawTcpManager client;
    unsigned short unused = 0;
    ASSERT_TRUE(client.init(&service, "", 0, unused));
    ASSERT_TRUE(client.create_connection("127.0.0.1", l.port, nullptr));
    EXPECT_TRUE(l.service.wait_closes(1));
    EXPECT_TRUE(service.wait_closes(1));
}

TEST(RawTcpConnection, PayloadsTheHeaderCannotExpressAreRefused) {
    Pair p;
    ASSERT_TRUE(p.started);
    char byte = 0;
    // The length is checked before a byte is read.
    EXPECT_FALSE(p.conn->send_buffer_fill(
        &byte, static_cast<unsigned long>(std::numeric_limits<uint32_t>::max()) + 1));
    // A null pointer is refused for a nonzero length but accepted for zero, which delivers one
    // empty frame.
    EXPECT_FALSE(p.conn->send_buffer_fill(nullptr, 1));
    EXPECT_TRUE(p.conn->send_buffer_fill(nullptr, 0));
    ASSERT_TRUE(p.server.service.wait_frames(1));
    auto lock = p.server.service.lock();
    EXPECT_EQ(p.server.service.frames, Frames{""});
}

TEST(RawTcpConnection, CloseAndAddressesForwardToTheTcpConnection) {
    Pair p;
    ASSERT_TRUE(p.started);
    std::string ip;
    unsigned short port = 0;
    p.conn->get_peer_address(ip, port);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, p.server.port);
    // After close, sends fail and both managers report the close.
    p.conn->close();
    EXPECT_FALSE(p.conn->send_buffer_fill("x", 1));
    EXPECT_TRUE(p.server.service.wait_closes(1));
    EXPECT_TRUE(p.client_service.wait_closes(1));
}

TEST(RawTcpManagerLifetime, ExitWithOpenConnectionsIsSilentAndLaterSendsFail) {
    Pair p;
    ASSERT_TRUE(p.started);
    Connection server_side;
    {
        auto lock = p.server.service.lock();
        server_side = p.server.service.accepted[0];
    }
    p.server.manager.exit();
    // The server's exit closes its socket, so the client reports a close while the server's
    // service reports none, even after server_side->close().
    ASSERT_TRUE(p.client_service.wait_closes(1));  // the peer sees the socket go
    EXPECT_FALSE(server_side->send_buffer_fill("x", 1));
    server_side->close();
    EXPECT_EQ(p.server.service.closes, 0u);
    p.client.exit();
    // After the client's exit, it no longer opens connections.
    EXPECT_FALSE(p.client.create_connection("127.0.0.1", p.server.port, nullptr));
}
