/*
 * Runs a RawTcpManager on a port chosen at init, connects a plain socket to it, and takes the
 * server-side connection from the service's promise. A session bound to that connection on the
 * main channel sends one message, and the test reads the framed bytes back from the socket. The
 * test then checks that clearing the connection unlinks the connection's user data and stops
 * sends. The user data must be detached before the stack objects go out of scope and before the
 * manager exits.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "raw_tcp_manager.h"
#include "test_support/noop_raw_tcp_service.h"
#include "test_support/wait_limits.h"
#include "webnet_connection.h"

namespace {

// Hands out the first accepted connection.
class AcceptService : public NoopRawTcpService {
public:
    // A second accept would call set_value again on the same promise, so each test expects one
    // connection.
    std::promise<std::shared_ptr<RawTcpConnectionBase>> accepted;

    bool on_accept(std::shared_ptr<RawTcpConnectionBase> connection, unsigned short) override {
        accepted.set_value(connection);
        return true;
    }
};

// Returns -1 when the connect fails; the caller asserts on that.
int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A receive gives up only when the data cannot be coming.
    const int limit_ms = scaled_ms(MUST_HAPPEN_MS);
    // The limit is split into seconds and microseconds, so 1500 ms gives {1, 500000}.
    timeval timeout{limit_ms / 1000, (limit_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Stops early on close, error or the receive timeout, returning fewer bytes so the comparison
// fails instead of the test hanging.
std::vector<unsigned char> read_exactly(int fd, size_t size) {
    std::vector<unsigned char> bytes(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A session's send reaches a controller over a real framed connection, and
// the connection's user data leads back to the session until it is cleared.
TEST(SessionOverRawTcp, SendGoesOutAsOneFrame) {
    AcceptService service;
    RawTcpManager manager;
    unsigned short port = 0;
    // Port 0 lets init choose a free port and write it back into port.
    ASSERT_TRUE(manager.init(&service, "127.0.0.1", 0, port));
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    auto accepted = service.accepted.get_future();
    ASSERT_EQ(accepted.wait_for(std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS))),
              std::future_status::ready);
    std::shared_ptr<RawTcpConnectionBase> connection = accepted.get();

    webnet_connection_data_t data;
    connection->set_user_data(&data);
    webnet_connection_t session;
    session.access_key = 42;
    // Binding the connection to a channel writes the session's address into the connection's user
    // data.
    session.set_connection(channel_t::MAIN, connection);
    EXPECT_EQ(data.webnet_connection.load(), &session);

    const unsigned char message[] = {0xCD, 'b', 'y', 'e'};
    ASSERT_TRUE(session.send_data(channel_t::MAIN, message, sizeof message));
    // The frame is a two-byte prefix, then the payload length as four bytes with the most
    // significant first (4 here), then the payload itself.
    const std::vector<unsigned char> expected = {'Q', 'X', 0, 0, 0, 4, 0xCD, 'b', 'y', 'e'};
    EXPECT_EQ(read_exactly(fd, expected.size()), expected);

    // Clearing unlinks the user data and empties the channel, so a later send on it returns false.
    session.clear_connection(connection);
    EXPECT_EQ(data.webnet_connection.load(), nullptr);
    EXPECT_FALSE(session.send_data(channel_t::MAIN, message, sizeof message));

    connection->set_user_data(nullptr);
    ::close(fd);
    manager.exit();
}

}  // namespace
