/*
 * Gives each test a manager listening on a fresh loopback port, with helpers that drive the raw
 * peer and wait until the service records the matching callback.
 */
#include "support/transport_fixture.h"

#include "test_support/loopback.h"

void TransportFixture::SetUp() {
    port = free_udp_port();
    ASSERT_TRUE(manager.init(&service, "127.0.0.1", &port, 1));
}

void TransportFixture::connect_peer() {
    ASSERT_TRUE(peer.connect(port));
    ASSERT_TRUE(service.wait_for(accept_event()));
}

void TransportFixture::deliver(unsigned char channel, const std::string& data) {
    peer.send(channel, data);
    ASSERT_TRUE(service.wait_for("recv " + data)) << data;
}

std::string TransportFixture::peer_receives() {
    RawEnetPeer::Event event;
    if (!peer.wait(ENET_EVENT_TYPE_RECEIVE, event)) {
        // On timeout it returns "nothing", so a comparison fails with a readable value.
        return "nothing";
    }
    return std::to_string(event.channel) + ":" + event.data;
}
