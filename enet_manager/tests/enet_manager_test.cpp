// test-labels: tsan
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "enet_manager.h"
#include "support/raw_enet_peer.h"
#include "support/recording_service.h"
#include "test_support/loopback.h"
#include "test_support/run_log.h"

namespace {

using Events = std::vector<std::string>;

// Init is expected to refuse a null service or a null port list and log why, and once a start has
// succeeded, any further init is expected to return false; the started manager must still accept a
// peer afterwards.
TEST(EnetManager, InitRefusesBadArgumentsAndASecondStart) {
    RunLog log;
    RecordingService service;
    EnetManager manager;
    unsigned short port = free_udp_port();
    EXPECT_FALSE(manager.init(nullptr, "127.0.0.1", &port, 1));
    EXPECT_FALSE(manager.init(&service, "127.0.0.1", nullptr, 1));
    EXPECT_TRUE(log.has_error("enet manager init failure while invalid parameters"));
    ASSERT_TRUE(manager.init(&service, "127.0.0.1", &port, 1));
    // A null port list with a count of 0 is the same call the OutgoingConnection fixture starts
    // with successfully, so this refusal can only come from the manager already being started.
    EXPECT_FALSE(manager.init(&service, "127.0.0.1", nullptr, 0));

    // The first start still serves.
    RawEnetPeer peer;
    EXPECT_TRUE(peer.connect(port));
    EXPECT_TRUE(service.wait_for("accept " + std::to_string(port)));
}

TEST(EnetManager, InitOnATakenPortFailsAndLeavesTheManagerStopped) {
    RunLog log;
    RecordingService service;
    EnetManager manager;
    // Constructed with port 0, the peer is a server host bound to a free port, so ports[1] is
    // already taken when the manager tries to bind it.
    RawEnetPeer holder(0);
    unsigned short ports[] = {free_udp_port(), holder.port()};
    EXPECT_FALSE(manager.init(&service, "127.0.0.1", ports, 2));
    EXPECT_TRUE(log.has_error("enet manager init failure while enet server create"));
    // The first port's host was shut down with the failed start.
    EXPECT_TRUE(manager.init(&service, "127.0.0.1", ports, 1));
}

TEST(EnetManager, EachListeningPortReportsItselfOnAccept) {
    RecordingService service;
    EnetManager manager;
    unsigned short ports[] = {free_udp_port(), free_udp_port()};
    // Two calls to free_udp_port could return the same number, and then the loop could not tell
    // the two ports apart.
    ASSERT_NE(ports[0], ports[1]);
    ASSERT_TRUE(manager.init(&service, nullptr, ports, 2));
    for (unsigned short port : ports) {
        RawEnetPeer peer;
        ASSERT_TRUE(peer.connect(port)) << port;
        // The accept record carries the listening port, so each peer's accept is matched to the
        // port it dialed.
        EXPECT_TRUE(service.wait_for("accept " + std::to_string(port))) << port;
    }
}

class OutgoingConnection : public ::testing::Test {
protected:
    // A start with no listening ports is enough for outgoing connections.
    void SetUp() override { ASSERT_TRUE(manager.init(&service, nullptr, nullptr, 0)); }

    // Connects to the libenet server. A refused connection may or may not have
    // reached the server before the manager dropped it, so only an accepted one
    // checks the server's side.
    std::shared_ptr<EnetConnectionBase> connect(bool expect_accepted = true) {
        // The address of user is what connect_user reports afterwards.
        auto connection = manager.create_connection("127.0.0.1", server.port(), &user, nullptr, 0);
        if (expect_accepted) {
            EXPECT_TRUE(server.wait(ENET_EVENT_TYPE_CONNECT));
        }
        return connection;
    }

    int user = 0;
    RecordingService service;
    EnetManager manager;
    // The {0} makes this a listening server on a free port; a default-constructed RawEnetPeer
    // would be a client.
    RawEnetPeer server{0};
};

TEST_F(OutgoingConnection, CarriesDataBothWaysAndEndsWithThePeer) {
    auto connection = connect();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(service.events(), Events{"connect"});
    // The connect callback is expected to run on the calling thread, inside create_connection.
    EXPECT_EQ(service.threads()[0], std::this_thread::get_id());
    EXPECT_EQ(service.connect_user(), &user);
    std::string ip;
    unsigned short port = 0;
    connection->get_peer_address(ip, port);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, server.port());

    auto channel = connection->open_channel();
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->send_data("hi", 2, true));
    RawEnetPeer::Event event;
    ASSERT_TRUE(server.wait(ENET_EVENT_TYPE_RECEIVE, event));
    EXPECT_EQ(event.channel, 0);
    EXPECT_EQ(event.data, "hi");

    // The service names a channel after the first packet it receives, so this reply makes the
    // channel's close show up as "close back".
    server.send(0, "back");
    ASSERT_TRUE(service.wait_for("recv back"));
    EXPECT_TRUE(server.disconnect());
    ASSERT_TRUE(service.wait_for("disconnect"));
    EXPECT_EQ(service.events(), (Events{"connect", "open", "recv back", "close back", "disconnect"}));
    // Once the peer has disconnected, the channel must refuse to send.
    EXPECT_FALSE(channel->send_data("z", 1, true));
}

TEST_F(OutgoingConnection, RefusedByTheUserGivesNull) {
    RunLog log;
    // With one refusal queued, the next on_connection_connect answers false, and create_connection
    // is expected to return null.
    service.refuse_connects = 1;
    EXPECT_EQ(connect(false), nullptr);
    EXPECT_EQ(service.events(), Events{"connect"});
    EXPECT_TRUE(log.has_error("create connection failure while user preprocess failure"));
}

TEST_F(OutgoingConnection, NotOfferedWhileStopped) {
    // After exit, create_connection is expected to return null without calling the service.
    manager.exit();
    EXPECT_EQ(manager.create_connection("127.0.0.1", server.port(), &user, nullptr, 0), nullptr);
    EXPECT_TRUE(service.events().empty());
}

}  // namespace
