/*
 * Supports manager tests against a fake local service. SetUp points EXTERN_CONFIG_PATH at a config
 * naming the fake's port, and TearDown clears it. registration() plays the service side of the
 * handshake and returns what the manager registered. The free functions find loopback ports by
 * binding to port 0, and check whether a TCP port accepts connections.
 */
#include "support/manager_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service_connection.h"

void ManagerFixture::SetUp() {
    ASSERT_NE(service.port(), 0);
    EXTERN_CONFIG_PATH = write_service_config("{\"service_port\": " + std::to_string(service.port()) + "}");
}

void ManagerFixture::TearDown() { EXTERN_CONFIG_PATH.clear(); }

// Both raw TCP ports get the same port. mode is cast straight into raw_tcp_type without a range
// check.
webnet_params_t ManagerFixture::host_params(uint32_t mode, unsigned short port) {
    webnet_params_t params{};
    params.raw_tcp_type = static_cast<webnet_params_t::raw_tcp_type_t>(mode);
    params.multi_controller = true;
    params.raw_tcp_port1 = port;
    params.raw_tcp_port2 = port;
    return params;
}

// The order follows the link: accept, read its check, answer with the matching identity, then read
// the registration. Failures are EXPECTs, so a default result can come back.
local_service::register_capturer_port ManagerFixture::registration() {
    local_service::register_capturer_port result;
    FakeLocalService::Frame frame;
    EXPECT_TRUE(service.accept_link());
    EXPECT_TRUE(service.read_frame(frame));
    local_service::check_response response;
    response.set_sign(service_connection::SERVICE_IDENTITY);
    EXPECT_TRUE(service.send_raw(
        FakeLocalService::frame(local_service::msg_check_response, response.SerializeAsString())));
    EXPECT_TRUE(service.read_frame(frame));
    EXPECT_EQ(frame.type, local_service::msg_register_capturer_port);
    EXPECT_TRUE(result.ParseFromString(frame.payload));
    return result;
}

namespace {

// Binds or connects a loopback socket. On failure the descriptor is closed and -1 is returned.
int socket_on(unsigned short port, bool do_connect, int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int result = do_connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))
                                  : ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binding to port 0 lets the kernel choose a port, which getsockname reads before the socket is
// closed again.
unsigned short bound_port(int type) {
    const int fd = socket_on(0, false, type);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

unsigned short free_port() { return bound_port(SOCK_STREAM); }

unsigned short free_udp_port() { return bound_port(SOCK_DGRAM); }

// True only when a TCP connect to the loopback port succeeds; that connection is closed at once.
bool port_accepts(unsigned short port) {
    const int fd = socket_on(port, true);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}
