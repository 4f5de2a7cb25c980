// test-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "support/transport_fixture.h"

namespace {

using Events = std::vector<std::string>;

class EnetChannelTest : public TransportFixture {};

// The peer's first packet on channel 7 opens that channel. Every callback runs on one thread, the
// host thread, which is not the test thread.
TEST_F(EnetChannelTest, FirstPacketOpensTheChannelThenEachPacketIsDelivered) {
    connect_peer();
    deliver(7, "7a");
    deliver(7, "7b");

    EXPECT_EQ(service.events(), (Events{accept_event(), "open", "recv 7a", "recv 7b"}));
    const auto threads = service.threads();
    EXPECT_NE(threads[0], std::this_thread::get_id());
    // all_of over the recorded thread ids checks that the accept, the open and both receives ran
    // on a single thread.
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto id) { return id == threads[0]; }));

    EXPECT_EQ(service.channel("7a")->get_connection(), service.connection());
    // Replies travel on the same channel id.
    ASSERT_TRUE(service.channel("7a")->send_data("back", 4, true));
    EXPECT_EQ(peer_receives(), "7:back");
}

TEST_F(EnetChannelTest, ConnectionReportsBothAddresses) {
    connect_peer();
    auto connection = service.connection();
    std::string ip;
    unsigned short got = 0;
    connection->get_host_address(ip, got);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(got, port);
    connection->get_peer_address(ip, got);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(got, peer.port());
}

// The fixture refuses the first channel open. Channel 3 is closed at once, its second packet is
// dropped without a fresh open, and channel 5 then opens normally.
TEST_F(EnetChannelTest, RefusedChannelDropsItsPacketsAndIsNotOfferedAgain) {
    service.refuse_opens = 1;
    connect_peer();
    peer.send(3, "3a");
    peer.send(3, "3b");
    deliver(5, "5a");

    EXPECT_EQ(service.events(), (Events{accept_event(), "open", "close ?", "open", "recv 5a"}));
}

TEST_F(EnetChannelTest, ReliableFlagReachesThePeer) {
    connect_peer();
    deliver(4, "c");
    auto channel = service.channel("c");
    struct Case {
        const char* data;
        bool reliable;
        enet_uint32 flags;
    };
    // A reliable send must reach the peer with ENET_PACKET_FLAG_RELIABLE set, and an unreliable
    // one without it, both on channel 4.
    for (const Case& c : {Case{"r", true, ENET_PACKET_FLAG_RELIABLE}, Case{"u", false, 0u}}) {
        ASSERT_TRUE(channel->send_data(c.data, 1, c.reliable));
        RawEnetPeer::Event event;
        ASSERT_TRUE(peer.wait(ENET_EVENT_TYPE_RECEIVE, event)) << c.data;
        EXPECT_EQ(event.data, c.data);
        EXPECT_EQ(event.channel, 4);
        EXPECT_EQ(event.flags & ENET_PACKET_FLAG_RELIABLE, c.flags) << c.data;
    }
}

TEST_F(EnetChannelTest, PacketOfTheEnetMaximumIsQueuedAndOneByteMoreIsRefused) {
    const size_t limit = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;
    const std::string huge(limit + 1, 'h');
    connect_peer();
    deliver(0, "0");
    auto channel = service.channel("0");
    ASSERT_NE(channel, nullptr);
    // A packet one byte over ENet's default maximum packet size is refused by send_data.
    EXPECT_FALSE(channel->send_data(huge.data(), limit + 1, true));
    // Its delivery, in some 24,000 fragments, is ENet's own work and can stall
    // for a minute on a loaded machine under the sanitizers: not waited for.
    EXPECT_TRUE(channel->send_data(huge.data(), limit, true));
}

// The peer has opened 0 and 1, so open_channel gives 2, and then 3 to 254 fill every remaining id.
// That makes 2 + 1 + 252 = 255 opens, after which one more open_channel returns null.
TEST_F(EnetChannelTest, OpenChannelTakesTheLowestFreeIdUntilAllAreTaken) {
    connect_peer();
    deliver(0, "0");
    deliver(1, "1");
    auto connection = service.connection();

    auto channel = connection->open_channel();
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->send_data("x", 1, true));
    EXPECT_EQ(peer_receives(), "2:x");

    std::vector<std::shared_ptr<EnetChannelBase>> rest;
    for (int id = 3; id < 255; ++id) {
        rest.push_back(connection->open_channel());
        ASSERT_NE(rest.back(), nullptr) << id;
    }
    EXPECT_EQ(connection->open_channel(), nullptr);
    const auto events = service.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 255);
    ASSERT_TRUE(rest.back()->send_data("y", 1, true));
    EXPECT_EQ(peer_receives(), "254:y");
}

// Called inside on_channel_recv, on the host thread, open_channel runs directly instead of being
// queued. It gets id 1, the lowest free id, since the peer holds 0.
TEST_F(EnetChannelTest, OpenChannelInsideACallbackRunsAtOnce) {
    std::shared_ptr<EnetChannelBase> opened;
    service.set_on_recv([&](const std::shared_ptr<EnetConnectionBase>& connection,
                            const std::shared_ptr<EnetChannelBase>&, const std::string& data) {
        if (data == "go") {
            opened = connection->open_channel();
            if (opened) {
                opened->send_data("from", 4, true);
            }
        }
    });
    connect_peer();
    deliver(0, "go");

    EXPECT_EQ(peer_receives(), "1:from");
    EXPECT_EQ(service.events(), (Events{accept_event(), "open", "recv go", "open"}));
}

// The user closes channel 2 twice, which yields one close event. The peer's disconnect then closes
// the rest in id order, 1 before 3, and only then reports the connection's own close.
TEST_F(EnetChannelTest, PeerDisconnectClosesOpenChannelsInIdOrderThenTheConnection) {
    connect_peer();
    deliver(3, "3");
    deliver(1, "1");
    deliver(2, "2");
    auto two = service.channel("2");
    two->close();
    two->close();
    peer.disconnect();
    ASSERT_TRUE(service.wait_for("disconnect"));

    EXPECT_EQ(service.events(), (Events{accept_event(), "open", "recv 3", "open", "recv 1", "open", "recv 2",
                                        "close 2", "close 1", "close 3", "disconnect"}));
    // After the disconnect, send, reopen and open_channel all fail, and get_peer_address leaves
    // its outputs untouched.
    EXPECT_FALSE(service.channel("1")->send_data("z", 1, true));
    EXPECT_FALSE(two->reopen());
    auto connection = service.connection();
    EXPECT_EQ(connection->open_channel(), nullptr);
    std::string ip = "unchanged";
    unsigned short got = 1;
    connection->get_peer_address(ip, got);
    EXPECT_EQ(ip, "unchanged");
    EXPECT_EQ(got, 1);
}

// A close from the test thread is handed to the host thread, so the disconnect callback runs on
// the same thread as the accept. The second close adds no event.
TEST_F(EnetChannelTest, CloseFromAnotherThreadRunsOnTheHostThread) {
    connect_peer();
    deliver(0, "0");
    auto connection = service.connection();
    connection->close();
    ASSERT_TRUE(service.wait_for("disconnect"));
    connection->close();
    EXPECT_TRUE(peer.wait(ENET_EVENT_TYPE_DISCONNECT));

    EXPECT_EQ(service.events(), (Events{accept_event(), "open", "recv 0", "close 0", "disconnect"}));
    const auto threads = service.threads();
    EXPECT_EQ(threads.back(), threads.front());
    EXPECT_FALSE(service.channel("0")->send_data("z", 1, true));
}

// reopen fails on a channel that is open. Once closed, channel 0 drops the peer's packet without
// offering an open. A later reopen calls on_channel_open again, adding an open event and, when
// that open is refused, another close 0.
TEST_F(EnetChannelTest, ClosedChannelDropsPacketsUntilReopened) {
    connect_peer();
    deliver(0, "0");
    auto channel = service.channel("0");
    EXPECT_FALSE(channel->reopen());
    channel->close();
    peer.send(0, "dropped");
    deliver(1, "1");

    EXPECT_TRUE(channel->reopen());
    deliver(0, "after");
    service.refuse_opens = 1;
    channel->close();
    EXPECT_FALSE(channel->reopen());

    EXPECT_EQ(service.events(), (Events{accept_event(), "open", "recv 0", "close 0", "open", "recv 1", "open",
                                        "recv after", "close 0", "open", "close 0"}));
}

// The refused peer is reset on accept, so its packets reach no callback, while a second peer is
// served as usual.
TEST_F(EnetChannelTest, RefusedConnectionGetsNoCallbacks) {
    service.refuse_accepts = 1;
    RawEnetPeer refused;
    ASSERT_TRUE(refused.connect(port));
    ASSERT_TRUE(service.wait_for(accept_event()));
    refused.send(0, "lost");
    refused.pump(20);

    connect_peer();
    deliver(0, "kept");
    refused.send(1, "lost too");
    refused.pump(20);
    deliver(0, "kept again");

    EXPECT_EQ(service.events(),
              (Events{accept_event(), accept_event(), "open", "recv kept", "recv kept again"}));
}

// About 2,000,000 bytes are queued with no wait for delivery, so exit may find packets still
// queued; any such packets are dropped without callbacks. Afterwards later calls fail and the port
// can be bound again.
TEST_F(EnetChannelTest, ExitDropsQueuedPacketsAndLaterCallsFail) {
    connect_peer();
    deliver(0, "0");
    auto channel = service.channel("0");
    auto connection = service.connection();
    const std::string payload(1000, 'p');
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(channel->send_data(payload.data(), payload.size(), true));
    }
    const auto before = service.events();
    manager.exit();

    EXPECT_FALSE(channel->send_data("z", 1, true));
    EXPECT_EQ(connection->open_channel(), nullptr);
    EXPECT_EQ(service.events(), before);
    // Every host is gone, so its port is free again.
    EXPECT_TRUE(manager.init(&service, "127.0.0.1", &port, 1));
}

}  // namespace
