// WebSocket server sessions against an independent client (python3-websockets).
// test-labels: tsan
#include <gtest/gtest.h>

#include <thread>

#include "support/web_test_support.h"

namespace BoostWeb::test {
namespace {

using namespace std::chrono_literals;

// Splits on '\n' with no empty last line: "a\nb\n" gives "a" and "b" (start 0 to 1, then 2 to 3,
// then start 4 equals the size), while "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class WebsocketTest : public ::testing::Test {
protected:
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port) + "/ws"; }
    // Runs the external client against /ws in the given mode; it must exit with 0, and its output
    // comes back split into lines.
    std::vector<std::string> peer(const std::string& mode) {
        auto result = run_ws_peer("client " + url() + " " + mode);
        EXPECT_EQ(result.status, 0) << result.output;
        return lines(result.output);
    }
    Server server_;
};

TEST_F(WebsocketTest, EchoKeepsOrderAndTypeThenClosesNormally) {
    ASSERT_TRUE(server_.start(protocol_ws));
    // "hi" as text, 00 01 as binary, an empty text, an empty binary, "end" as text.
    auto seen = peer("echo t:6869 b:0001 t: b: t:656e64");
    // The peer prints the server's header first, then each echo with its type, then the close
    // code; 1000 is a normal close.
    const std::vector<std::string> expected = {
        "header: boost web server on boost beast", "T:6869", "B:0001", "T:", "B:", "T:656e64", "close: 1000"};
    EXPECT_EQ(seen, expected);
    ASSERT_TRUE(server_.service.wait_for("close"));
    // Exactly one accept on the server's port, and one receive and one send for each of the five
    // messages.
    EXPECT_EQ(server_.service.count("accept " + std::to_string(server_.port)), 1u);
    EXPECT_EQ(server_.service.count("recv"), 5u);
    EXPECT_EQ(server_.service.count("send"), 5u);
    EXPECT_EQ(server_.service.count("ws_error"), 0u);
    // A later second close report must not appear.
    quiet_for(100ms);
    EXPECT_EQ(server_.service.count("close"), 1u);
    auto connection = server_.service.last_connection();
    std::string ip;
    unsigned short port = 0;
    // The host address is the server's side of the connection.
    connection->get_host_address(ip, port);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, server_.port);
    // After the end a message is still taken, but never sent.
    EXPECT_TRUE(connection->send_buffer_fill(false, "x", 1));
    quiet_for(100ms);
    EXPECT_EQ(server_.service.count("close"), 1u);
    EXPECT_EQ(server_.service.count("send"), 5u);
}

TEST_F(WebsocketTest, RefusedAcceptClosesWith1000) {
    // The service's accept callback refuses, so the server must close with 1000 before any message
    // is received.
    server_.service.accept_result = false;
    ASSERT_TRUE(server_.start(protocol_ws));
    auto seen = peer("wait");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "close: 1000");
    EXPECT_TRUE(server_.service.wait_for("close"));
    EXPECT_EQ(server_.service.count("recv"), 0u);
}

TEST_F(WebsocketTest, OversizeMessageFailsTheRead) {
    ASSERT_TRUE(server_.start(protocol_ws));
    // One byte over the message limit fails the read: the peer sees 1009, the server reports one
    // receive error and never calls the receive callback.
    auto seen = peer("big " + std::to_string(k_websocket_message_limit + 1));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "close: 1009");
    EXPECT_TRUE(server_.service.wait_for("close"));
    EXPECT_EQ(server_.service.count("ws_error ws recv"), 1u);
    EXPECT_EQ(server_.service.count("recv"), 0u);
}

TEST_F(WebsocketTest, MessageOfTheLimitArrivesWhole) {
    // The hook records the received size and closes at once, so the peer's last line is the
    // server's 1000.
    server_.service.on_recv_hook = [this](const RecordingService::Connection& connection) {
        server_.service.record("size " + std::to_string(connection->recv_buffer_size()));
        connection->close();
        return true;
    };
    ASSERT_TRUE(server_.start(protocol_ws));
    auto seen = peer("big " + std::to_string(k_websocket_message_limit));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "close: 1000");
    EXPECT_EQ(server_.service.count("size " + std::to_string(k_websocket_message_limit)), 1u);
    EXPECT_EQ(server_.service.count("ws_error"), 0u);
}

TEST_F(WebsocketTest, MessagesLeftInTheQueueComeFirstNextTime) {
    std::vector<std::string> heads;
    std::vector<size_t> sizes;
    // The first call leaves its message queued; the second call sees the same head "a" with two
    // messages queued and echoes, so both come back in order after the header line.
    server_.service.on_recv_hook = [&](const RecordingService::Connection& connection) {
        heads.emplace_back(connection->recv_buffer_data(), connection->recv_buffer_size());
        sizes.push_back(connection->recv_queue_size());
        if (sizes.size() == 2)
            RecordingService::echo(connection);
        server_.service.record("hooked");
        return true;
    };
    ASSERT_TRUE(server_.start(protocol_ws));
    auto seen = peer("echo t:61 t:62");
    ASSERT_TRUE(server_.service.wait_for("hooked", 2));
    EXPECT_EQ(heads, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 2}));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1], "T:61");
    EXPECT_EQ(seen[2], "T:62");
}

// Closing twice, from the callback and from another thread, sends one close frame.
TEST_F(WebsocketTest, SecondCloseDoesNothing) {
    server_.service.on_recv_hook = [](const RecordingService::Connection& connection) {
        connection->close();
        // The second close runs on another thread and is joined, so all three closes happen before
        // the hook returns.
        std::thread([connection]() { connection->close(); }).join();
        connection->close();
        return true;
    };
    ASSERT_TRUE(server_.start(protocol_ws));
    auto seen = peer("echo t:61");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "close: 1000");
    EXPECT_TRUE(server_.service.wait_for("close"));
    quiet_for(100ms);
    EXPECT_EQ(server_.service.count("close"), 1u);
    EXPECT_EQ(server_.service.count("ws_error"), 0u);
}

// The hook runs on the connection's strand: nothing it queues is written
// before it returns.
TEST_F(WebsocketTest, SendQueueTakesItsByteCapAndRefusesMore) {
    server_.service.on_recv_hook = [this](const RecordingService::Connection& connection) {
        // A string exactly the send queue's byte limit long.
        static const std::string cap(k_websocket_send_queue_limit, 'c');
        // One byte over the limit is refused outright and queues nothing.
        EXPECT_FALSE(connection->send_buffer_fill(false, cap.data(), cap.size() + 1));
        EXPECT_EQ(connection->send_queue_size(), 0u);
        // Exactly the limit fits; after it even one more byte is refused.
        EXPECT_TRUE(connection->send_buffer_fill(false, cap.data(), cap.size()));
        EXPECT_FALSE(connection->send_buffer_fill(false, cap.data(), 1));  // full now
        // Drops the received message so it is not left at the head of the queue.
        connection->recv_buffer_drop();
        server_.service.record("hooked");
        return true;
    };
    ASSERT_TRUE(server_.start(protocol_ws));
    peer("drop b:ff");
    // The peer may be gone before the server reads; filling 64 MiB takes a while on a loaded machine.
    EXPECT_TRUE(server_.service.wait_for("hooked"));
    EXPECT_TRUE(server_.service.wait_for("close"));
}

TEST_F(WebsocketTest, SecureWebsocketEcho) {
    // HTTPS and WSS share one port here, using server.pem and server.key.
    ASSERT_TRUE(server_.start(protocol_https | protocol_wss, k_peer_timeout_s, 0,
                              data_file("server.pem").c_str(), data_file("server.key").c_str()));
    // The peer trusts ca.pem and sends "hi" as text and one zero byte as binary over wss.
    auto result = run_ws_peer("--ca=" + data_file("ca.pem") + " client wss://127.0.0.1:" +
                              std::to_string(server_.port) + "/ws echo t:6869 b:00");
    EXPECT_EQ(lines(result.output), (std::vector<std::string>{"header: boost web server on boost beast",
                                                              "T:6869", "B:00", "close: 1000"}));
    EXPECT_TRUE(server_.service.wait_for("close"));
    EXPECT_EQ(server_.service.count("ws_error"), 0u);
}

}  // namespace
}  // namespace BoostWeb::test
