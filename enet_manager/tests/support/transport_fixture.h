#ifndef ENET_MANAGER_TESTS_TRANSPORT_FIXTURE_H
#define ENET_MANAGER_TESTS_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enet_manager.h"
#include "support/raw_enet_peer.h"
#include "support/recording_service.h"

// A manager listening on one port of 127.0.0.1 and a libenet peer to talk to it.
class TransportFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // Connects the peer and waits until the manager has accepted it.
    void connect_peer();
    // Sends one reliable packet and waits until the service has received it.
    void deliver(unsigned char channel, const std::string& data);
    // The peer's next packet, as "<channel>:<data>".
    std::string peer_receives();
    std::string accept_event() const { return "accept " + std::to_string(port); }

    RecordingService service;
    EnetManager manager;
    unsigned short port = 0;
    RawEnetPeer peer;
};

#endif
