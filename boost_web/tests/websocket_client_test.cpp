// Outgoing WebSocket connections against our own server, python3-websockets and raw sockets.
// test-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/web_test_support.h"

namespace BoostWeb::test {
namespace {

using namespace std::chrono_literals;

const int k_user_value = 7;
// The user pointer is the address of a constant, so every attempt carries the same non-null value.
const void* const k_user = &k_user_value;

// Prints the pointer the way the recorder's reports show it, so "connect ok" and "connect empty"
// reports can be matched.
std::string user_text() {
    std::ostringstream text;
    text << k_user;
    return text.str();
}

// A client-only manager whose service records what it receives.
class WebsocketClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drains every queued message into one "data T:" or "data B:" event by text flag, dropping
        // each so the next becomes the head; the loop ends when the queue is empty.
        client_.on_recv_hook = [this](const RecordingService::Connection& connection) {
            while (connection->recv_buffer_has_data()) {
                client_.record(std::string("data ") + (connection->recv_buffer_data_is_text() ? "T:" : "B:") +
                               std::string(connection->recv_buffer_data(), connection->recv_buffer_size()));
                connection->recv_buffer_drop();
            }
            return true;
        };
    }
    void TearDown() override {
        client_.forget();
        manager_.exit();
    }
    bool start(const char* authority = nullptr) {
        // Client-only start: no nodes, two loop threads, and the optional authority passed as the
        // certificate argument with no key.
        return manager_.init(&client_, nullptr, 0, true, authority, nullptr, 2);
    }
    // Starts a TLS echo peer with the "<name>.pem" certificate and the manager trusting our
    // authority; answers the peer's port, 0 when either fails to start.
    unsigned short start_tls_echo(PeerServer& peer, const std::string& name) {
        const std::string options =
            "--cert=" + data_file(name + ".pem") + " --key=" + data_file(name + ".key");
        const unsigned short port = free_port();
        if (!peer.start(port, "echo", options))
            return 0;
        // The manager is started only after the peer, trusting ca.pem; either failure answers 0,
        // which the callers check before connecting.
        return start(data_file("ca.pem").c_str()) ? port : 0;
    }
    // Waits for the failed attempt's report and its empty on_connect.
    void expect_failure(const std::string& report) {
        EXPECT_TRUE(client_.wait_for(report)) << report;
        EXPECT_TRUE(client_.wait_for("connect empty " + user_text()));
        // A failed attempt must report exactly one connect, the empty one.
        EXPECT_EQ(client_.count("connect"), 1u);
    }

    RecordingService client_;
    WebManager manager_;
};

TEST_F(WebsocketClientTest, RoundTripWithOurServer) {
    Server server;
    ASSERT_TRUE(server.start(protocol_ws));
    ASSERT_TRUE(start());
    // The port is passed as a number here and as text in the independent-server test.
    ASSERT_TRUE(manager_.create_ws_client("127.0.0.1", server.port, "/chat", k_user, k_peer_timeout_s));
    ASSERT_TRUE(client_.wait_for("connect ok " + user_text()));
    auto connection = client_.last_connection();
    std::string ip;
    unsigned short port = 0;
    // The peer address must be the server's own loopback address and port.
    connection->get_peer_address(ip, port);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, server.port);
    connection->send_buffer_fill(true, "hello", 5);
    connection->send_buffer_fill(false, "\x01\x02", 2);
    // Waits for two data events: the text and the binary message echoed back.
    ASSERT_TRUE(client_.wait_for("data", 2));
    EXPECT_EQ(client_.count("data T:hello"), 1u);
    EXPECT_EQ(client_.count(std::string("data B:\x01\x02")), 1u);
    // Closing from the client must reach both sides, and neither may report a WebSocket error.
    connection->close();
    EXPECT_TRUE(client_.wait_for("close"));
    EXPECT_TRUE(server.service.wait_for("close"));
    EXPECT_EQ(client_.count("ws_error"), 0u);
    EXPECT_EQ(server.service.count("ws_error"), 0u);
}

// Each message that comes back on one connection is handed on from its callback, on a thread
// of the loop, to another connection: every one still goes out and comes back, in order.
TEST_F(WebsocketClientTest, MessagesHandedOnFromACallbackArriveInOrder) {
    Server server;
    ASSERT_TRUE(server.start(protocol_ws));
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager_.create_ws_client("127.0.0.1", server.port, "/from", k_user, k_peer_timeout_s));
    ASSERT_TRUE(client_.wait_for("connect ok"));
    auto from = client_.last_connection();
    ASSERT_TRUE(manager_.create_ws_client("127.0.0.1", server.port, "/to", k_user, k_peer_timeout_s));
    ASSERT_TRUE(client_.wait_for("connect ok", 2));
    // Held weakly so the hook stored in the recorder does not keep the /to connection alive.
    std::weak_ptr<WebsocketConnectionBase> to = client_.last_connection();
    // Kept only to recognise the /from connection inside the hook; it is compared, never
    // dereferenced.
    const WebsocketConnectionBase* relay = from.get();
    // Messages arriving on /from are sent on to /to from inside the callback; only what arrives on
    // /to is recorded, so each recorded event has made both trips.
    client_.on_recv_hook = [this, relay, to](const RecordingService::Connection& connection) {
        auto target = to.lock();
        while (connection->recv_buffer_has_data()) {
            const std::string data(connection->recv_buffer_data(), connection->recv_buffer_size());
            if (connection.get() != relay)
                client_.record("data " + data);
            else if (target)
                target->send_buffer_fill(false, data.data(), data.size());
            connection->recv_buffer_drop();
        }
        return true;
    };
    // With 200 messages "0" to "199" sent in order, the recorded "data" events must read exactly
    // "data 0" to "data 199".
    const int messages = 200;
    std::vector<std::string> expected;
    for (int i = 0; i < messages; ++i) {
        const std::string text = std::to_string(i);
        from->send_buffer_fill(false, text.data(), text.size());
        expected.push_back("data " + text);
    }
    ASSERT_TRUE(client_.wait_for("data", messages));
    std::vector<std::string> seen;
    // Keeps only the data events, in the order the recorder holds them, for the comparison with
    // the sending order.
    for (const auto& event : client_.events()) {
        if (event.rfind("data ", 0) == 0)
            seen.push_back(event);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(client_.count("ws_error"), 0u);
}

TEST_F(WebsocketClientTest, RoundTripWithIndependentServer) {
    const unsigned short port = free_port();
    PeerServer peer;
    ASSERT_TRUE(peer.start(port, "echo"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager_.create_ws_client("127.0.0.1", std::to_string(port).c_str(), "/room?x=1", k_user,
                                          k_peer_timeout_s));
    // The peer's line shows the path with its query string kept whole and the client's User-Agent.
    EXPECT_EQ(peer.wait_line("path:"), "path: /room?x=1 agent: boost web client on boost beast");
    ASSERT_TRUE(client_.wait_for("connect ok"));
    client_.last_connection()->send_buffer_fill(true, "ping", 4);
    EXPECT_TRUE(client_.wait_for("data T:ping"));
    client_.last_connection()->close();
    // The peer must see normal close code 1000 from the client's close.
    EXPECT_EQ(peer.wait_line("closed:"), "closed: 1000");
    EXPECT_TRUE(client_.wait_for("close"));
}

TEST_F(WebsocketClientTest, RefusedConnectClosesWith1000) {
    const unsigned short port = free_port();
    PeerServer peer;
    ASSERT_TRUE(peer.start(port, "echo"));
    // The client's connect callback refuses, so the manager must close the new connection itself.
    client_.connect_result = false;
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager_.create_ws_client("127.0.0.1", port, "/", k_user, k_peer_timeout_s));
    EXPECT_EQ(peer.wait_line("closed:"), "closed: 1000");
    EXPECT_TRUE(client_.wait_for("close"));
    // A refused connection still reports exactly one close.
    EXPECT_EQ(client_.count("close"), 1u);
}

TEST_F(WebsocketClientTest, FailedAttempts) {
    ASSERT_TRUE(start());
    const unsigned short closed_port = free_port();
    // An empty label: the resolver refuses the name itself, without asking a nameserver.
    ASSERT_TRUE(manager_.create_ws_client("no-such-host..invalid", 80, "/", k_user, k_peer_timeout_s));
    expect_failure("error ws resolve");
    // The first attempt's events are cleared, and a separate manager with one thread tries the
    // port taken from free_port, where nothing was started.
    client_.forget();

    RecordingService fresh;
    WebManager manager;
    ASSERT_TRUE(manager.init(&fresh, nullptr, 0, true, nullptr, nullptr, 1));
    ASSERT_TRUE(manager.create_ws_client("127.0.0.1", closed_port, "/", k_user, k_peer_timeout_s));
    // The refused TCP connect is reported with the ECONNREFUSED error number, followed by the
    // empty connect.
    EXPECT_TRUE(fresh.wait_for("error ws connect " + std::to_string(ECONNREFUSED)));
    EXPECT_TRUE(fresh.wait_for("connect empty " + user_text()));
}

TEST_F(WebsocketClientTest, ServerAnswering200FailsTheHandshake) {
    const unsigned short port = free_port();
    PeerServer peer;
    ASSERT_TRUE(peer.start(port, "reject"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager_.create_ws_client("127.0.0.1", port, "/", k_user, k_peer_timeout_s));
    // The peer answers the upgrade request with a plain 200 instead of switching protocols, so the
    // handshake fails.
    expect_failure("error ws handshake");
}

TEST_F(WebsocketClientTest, TlsVerifiesTheServerName) {
    PeerServer peer;
    // The peer serves the "other" certificate; the client trusts ca.pem and connects by the name
    // "localhost".
    const unsigned short port = start_tls_echo(peer, "other");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(manager_.create_wss_client("localhost", port, "/", k_user, k_peer_timeout_s));
    expect_failure("error wss ssl handshake");
    // The peer still saw the name "localhost" as SNI, though the client's handshake failed.
    EXPECT_EQ(peer.wait_line("sni:"), "sni: localhost");
}

TEST_F(WebsocketClientTest, TlsRoundTripWithTrustedAuthority) {
    PeerServer peer;
    const unsigned short port = start_tls_echo(peer, "server");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(manager_.create_wss_client("127.0.0.1", port, "/tls", k_user, k_peer_timeout_s));
    ASSERT_TRUE(client_.wait_for("connect ok"));
    client_.last_connection()->send_buffer_fill(false, "abc", 3);
    EXPECT_TRUE(client_.wait_for("data B:abc"));
    client_.last_connection()->close();
    EXPECT_EQ(peer.wait_line("closed:"), "closed: 1000");
}

// Without an authority of its own the client trusts only the system's store.
TEST_F(WebsocketClientTest, TlsWithoutAuthorityRefusesPrivateCertificates) {
    Server server;
    ASSERT_TRUE(server.start(protocol_wss, k_peer_timeout_s, 0, data_file("server.pem").c_str(),
                             data_file("server.key").c_str()));
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager_.create_wss_client("127.0.0.1", server.port, "/", k_user, k_peer_timeout_s));
    expect_failure("error wss ssl handshake");
}

TEST_F(WebsocketClientTest, RequestHeadersSeenByRawServer) {
    // A bare listening socket on loopback port 0 lets the kernel choose the port, which
    // getsockname then reads back.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::listen(listener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_TRUE(start());
    ASSERT_TRUE(manager_.create_ws_client("127.0.0.1", ntohs(address.sin_port), "/headers", k_user,
                                          k_peer_timeout_s));
    // The raw server reads until the blank line ending the headers, or until the client stops,
    // then closes without answering.
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(peer, chunk, sizeof(chunk), 0);
        if (n <= 0)
            break;
        request.append(chunk, static_cast<size_t>(n));
    }
    ::close(peer);
    ::close(listener);
    EXPECT_EQ(request.rfind("GET /headers HTTP/1.1\r\n", 0), 0u) << request;
    // The Host header carries the address without a port.
    EXPECT_NE(request.find("Host: 127.0.0.1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("User-Agent: boost web client on boost beast\r\n"), std::string::npos);
    // The unanswered upgrade ends as a failed handshake with the empty connect.
    expect_failure("error ws handshake");
}

TEST_F(WebsocketClientTest, CreationChecksItsArguments) {
    // Before init no client can be created.
    EXPECT_FALSE(manager_.create_ws_client("127.0.0.1", 80, "/", k_user, k_peer_timeout_s));
    ASSERT_TRUE(start());
    // Paths must begin with "/": both "index" and an empty path are refused, as are a null host,
    // null port text and null path; none of these may record any event.
    EXPECT_FALSE(manager_.create_ws_client("127.0.0.1", 80, "index", k_user, k_peer_timeout_s));
    EXPECT_FALSE(manager_.create_wss_client("127.0.0.1", 80, "", k_user, k_peer_timeout_s));
    EXPECT_FALSE(manager_.create_ws_client(nullptr, 80, "/", k_user, k_peer_timeout_s));
    EXPECT_FALSE(manager_.create_ws_client("127.0.0.1", static_cast<const char*>(nullptr), "/", k_user,
                                           k_peer_timeout_s));
    EXPECT_FALSE(manager_.create_wss_client("127.0.0.1", "80", nullptr, k_user, k_peer_timeout_s));
    quiet_for(50ms);
    EXPECT_TRUE(client_.events().empty());
}

}  // namespace
}  // namespace BoostWeb::test
