/*
 * Sets up each manager test: SetUp points the EXTERN_CONFIG_PATH global at a config naming the
 * fake local service's port, and TearDown clears it. The static helpers build capture-host
 * parameters for raw TCP only, for online-key access, or for all three transports on reserved
 * ports.
 */
#include "test_support/manager_fixture.h"

#include <cstring>

#include "service_connection.h"
#include "test_support/control_steps.h"

void ManagerFixture::SetUp() {
    // A fatal assertion returns from SetUp, so no config naming port 0 is written.
    ASSERT_NE(service.port(), 0);
    EXTERN_CONFIG_PATH = write_service_config("{\"service_port\": " + std::to_string(service.port()) + "}");
}

void ManagerFixture::TearDown() { EXTERN_CONFIG_PATH.clear(); }

webnet_params_t ManagerFixture::host_params(uint32_t mode, unsigned short port) {
    webnet_params_t params{};
    params.raw_tcp_type = static_cast<webnet_params_t::raw_tcp_type_t>(mode);
    params.multi_controller = true;
    params.raw_tcp_port1 = port;
    // Both raw TCP ports get the same value.
    params.raw_tcp_port2 = port;
    return params;
}

webnet_params_t ManagerFixture::online_params(const std::string& url) {
    webnet_params_t params = host_params(1, 0);
    params.access_type = access_t::ONLINE_KEY;
    // Copies one byte less than the buffer, and params was zeroed in host_params, so a URL that is
    // too long is cut and still ends in a zero byte.
    std::strncpy(params.access_target, url.c_str(), sizeof(params.access_target) - 1);
    return params;
}

webnet_params_t ManagerFixture::all_transports_params(unsigned short (&ports)[3]) {
    webnet_params_t params = host_params(1, free_port());
    params.websocket_enable = true;
    params.websocket_port = free_port();
    params.udp_enable = true;
    params.udp_port = free_udp_port();
    ports[0] = params.raw_tcp_port1;
    ports[1] = params.websocket_port;
    ports[2] = params.udp_port;
    return params;
}

local_service::register_capturer_port ManagerFixture::registration() {
    local_service::register_capturer_port result;
    // A non-fatal check, so a failed accept still returns the default-built registration.
    EXPECT_TRUE(accept_registration(service, result));
    return result;
}
