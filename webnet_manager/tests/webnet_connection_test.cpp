/*
 * Unit tests for the session types, using fake transports: permission switches and their merge
 * rule, per-stream switches built from record bytes, and the switch list whose readers keep a
 * snapshot across publishes. They also cover copying of history entries, and how a session binds
 * connections to channels, links each connection's user data back to itself, and picks a transport
 * to send on. The fixture gives every fake connection its own user data block, as the real
 * transports do.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/fake_connections.h"
#include "webnet_connection.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every fake made by the fixture carries a webnet_connection_data_t as its user pointer, so this
// cast holds only for those fakes.
webnet_connection_data_t* data_of(FakeEnd& end) { return static_cast<webnet_connection_data_t*>(end.user); }

// A registered session with its history entry, and connections that carry
// their per-connection data as transports do.
class SessionTest : public ::testing::Test {
protected:
    // detail is wired in so that set_connection can point each connection's state at detail.state.
    SessionTest() {
        session.version = 0x01020304;
        session.access_key = 0xA5A5;
        session.exchange_key = 0x77;
        session.detail = &detail;
    }

    // Each data block is held through a unique_ptr, so its address stays fixed when datas grows
    // and it outlives the connection it is attached to.
    template <typename Fake>
    std::shared_ptr<Fake> make() {
        auto connection = std::make_shared<Fake>();
        datas.push_back(std::make_unique<webnet_connection_data_t>());
        connection->set_user_data(datas.back().get());
        return connection;
    }

    webnet_detail_t detail;
    webnet_connection_t session;
    std::vector<std::unique_ptr<webnet_connection_data_t>> datas;
};

TEST(SessionPermissions, NewAndCopiedPermissionsKeepEveryByte) {
    const online_switch_t fresh;
    for (auto* value : {&fresh.audio, &fresh.video, &fresh.cursor, &fresh.control, &fresh.microphone,
                        &fresh.clip_client_to_server, &fresh.clip_server_to_client}) {
        EXPECT_EQ(value->load(), switch_t::UNCHANGED);
    }
    online_switch_t mixed;
    mixed.video = switch_t::OFF;
    mixed.control = switch_t::ON;
    const online_switch_t copy(mixed);
    EXPECT_EQ(copy.audio.load(), switch_t::UNCHANGED);
    EXPECT_EQ(copy.video.load(), switch_t::OFF);
    EXPECT_EQ(copy.control.load(), switch_t::ON);
}

// Both the plain and the atomic overload change the target only for OFF or ON; UNCHANGED and an
// out-of-range value such as 7 leave it as it was.
TEST(SessionPermissions, UpdateTakesOnlyOffAndOn) {
    struct Case {
        switch_t target, value, expected;
    };
    const Case cases[] = {
        {switch_t::ON, switch_t::OFF, switch_t::OFF},
        {switch_t::OFF, switch_t::ON, switch_t::ON},
        {switch_t::OFF, switch_t::UNCHANGED, switch_t::OFF},
        {switch_t::ON, static_cast<switch_t>(7), switch_t::ON},
    };
    for (const Case& c : cases) {
        switch_t plain = c.target;
        update_switch(plain, c.value);
        EXPECT_EQ(plain, c.expected);
        std::atomic<switch_t> shared{c.target};
        update_switch(shared, c.value);
        EXPECT_EQ(shared.load(), c.expected);
    }
}

// Same order as the digits the command tests compare: audio, video, cursor, control, microphone,
// then the two clipboard directions.
std::vector<switch_t> values_of(const online_switch_t& s) {
    return {s.audio,
            s.video,
            s.cursor,
            s.control,
            s.microphone,
            s.clip_client_to_server,
            s.clip_server_to_client};
}

// Reads values[0] to values[6] without checking, so callers must pass seven numbers, where 0 is
// OFF, 1 is ON and 2 is UNCHANGED.
online_switch_t make_switches(const std::vector<int>& values) {
    online_switch_t s;
    std::atomic<switch_t>* fields[] = {&s.audio,
                                       &s.video,
                                       &s.cursor,
                                       &s.control,
                                       &s.microphone,
                                       &s.clip_client_to_server,
                                       &s.clip_server_to_client};
    for (size_t i = 0; i < 7; ++i) {
        fields[i]->store(static_cast<switch_t>(values[i]));
    }
    return s;
}

// Assignment takes only the fields the source sets: {2,1,0,...} assigned {1,0,2,...} becomes
// {1,0,0,...}, since cursor is UNCHANGED in the source and keeps its 0.
TEST(SessionPermissions, AssignmentMergesAndSelfAssignmentKeeps) {
    online_switch_t session = make_switches({2, 1, 0, 2, 2, 2, 2});
    session = make_switches({1, 0, 2, 2, 2, 2, 2});
    const online_switch_t expected = make_switches({1, 0, 0, 2, 2, 2, 2});
    EXPECT_EQ(values_of(session), values_of(expected));

    online_switch_t& alias = session;
    session = alias;
    EXPECT_EQ(values_of(session), values_of(expected));
}

// Each record byte is read by its low bit, so 2 and 0xFE are off while 1 and 3 are on. Microphone
// starts on and the key-frame latch starts clear, whatever the record holds.
TEST(StreamSwitches, BuiltFromRecordBytesByTheirLowBit) {
    struct Case {
        uint8_t byte;
        bool expected;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}, Case{0xFE, false}}) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        data_switch_t record{};
        record.audio = record.video = record.cursor = record.control = c.byte;
        record.clip_client_to_server = record.clip_server_to_client = c.byte;
        const webnet_switch_t built(record);
        for (bool value : {built.audio, built.video, built.cursor, built.control, built.clip_client_to_server,
                           built.clip_server_to_client}) {
            EXPECT_EQ(value, c.expected);
        }
        EXPECT_TRUE(built.microphone);
        EXPECT_FALSE(built.key_frame_latch.load());
    }
}

// Assigning a record replaces the record's fields but keeps the element's own microphone value and
// resets the latch.
TEST(StreamSwitches, AssignmentFromRecordKeepsMicrophoneAndDropsLatch) {
    webnet_switch_t element;
    element.microphone = false;
    element.key_frame_latch = true;
    data_switch_t record{};
    record.video = 1;
    element = record;
    EXPECT_TRUE(element.video);
    EXPECT_FALSE(element.microphone);
    EXPECT_FALSE(element.key_frame_latch.load());

    const webnet_switch_t copy(element);
    EXPECT_TRUE(copy.video);
    EXPECT_FALSE(copy.microphone);
}

// read() hands out a snapshot that stays valid and unchanged while later publishes replace the
// list; copy() gives an editable copy of the current list to publish.
TEST(StreamSwitches, ReaderKeepsItsListWhileAWriterReplacesIt) {
    switch_list_t list;
    EXPECT_TRUE(list.read().empty());

    switch_list_t::list_t first(2);
    first[1].video = true;
    list.publish(first);
    {
        auto held = list.read();
        auto next = list.copy();
        next.resize(3);
        next[1].video = false;
        list.publish(next);
        list.publish(switch_list_t::list_t{});
        // The held list is still the one published before: not freed, not changed.
        ASSERT_EQ(held.size(), 2u);
        EXPECT_TRUE(held[1].video);
        // The latch is atomic, so a reader may set it on its snapshot.
        held[1].key_frame_latch = true;
    }
    EXPECT_TRUE(list.read().empty());
    // reclaim runs only after the held snapshot has gone out of scope.
    list.reclaim();
}

TEST(SessionHistory, CopiedEntryKeepsEveryStateField) {
    webnet_detail_t entry;
    entry.token = "t";
    entry.in_control = true;
    entry.state.authenticate_time = 1;
    entry.state.control_start_time = 2;
    entry.state.control_end_time = 3;
    entry.state.send_bytes += 4;
    entry.state.recv_bytes += 5;
    webnet_detail_t copy;
    copy = entry;
    const webnet_detail_t moved(std::move(entry));
    for (const webnet_detail_t* d : std::initializer_list<const webnet_detail_t*>{&copy, &moved}) {
        EXPECT_EQ(d->token, "t");
        EXPECT_TRUE(d->in_control);
        EXPECT_EQ(d->state.authenticate_time, 1u);
        EXPECT_EQ(d->state.control_start_time, 2u);
        EXPECT_EQ(d->state.control_end_time, 3u);
        EXPECT_EQ(d->state.send_bytes.load(), 4u);
        EXPECT_EQ(d->state.recv_bytes.load(), 5u);
    }
}

// A fresh session holds no channel, so all_disable is true and all_enable false; every permission
// is UNCHANGED and echo_value has all bits set.
TEST_F(SessionTest, NewSessionHasNoChannelAndAllPermissions) {
    const webnet_connection_t fresh;
    EXPECT_EQ(fresh.echo_value, 0xFFFFFFFFu);
    EXPECT_FALSE(fresh.controller.load());
    EXPECT_FALSE(fresh.echo_flag.load());
    EXPECT_TRUE(fresh.all_disable());
    EXPECT_FALSE(fresh.all_enable());
    EXPECT_EQ(values_of(fresh.online_switch), values_of(make_switches({2, 2, 2, 2, 2, 2, 2})));
    EXPECT_TRUE(fresh.switches.read().empty());
}

TEST_F(SessionTest, SetConnectionFillsUserDataAndChannelBit) {
    auto raw = make<FakeRawTcp>();
    session.set_connection(channel_t::VIDEO, raw);

    const webnet_connection_data_t* data = data_of(*raw);
    EXPECT_EQ(data->version, session.version);
    EXPECT_EQ(data->access_key, session.access_key);
    EXPECT_EQ(data->exchange_key, session.exchange_key);
    EXPECT_EQ(data->state.load(), &detail.state);
    EXPECT_EQ(data->webnet_connection.load(), &session);
    EXPECT_TRUE(session.check_connection(channel_t::VIDEO));
    EXPECT_TRUE(session.check_connection(channel_t::VIDEO, raw));
    EXPECT_FALSE(session.check_connection(channel_t::AUDIO, raw));
    EXPECT_FALSE(session.check_connection(channel_t::VIDEO, make<FakeRawTcp>()));

    // Empty pointers and channels past the last change nothing.
    session.set_connection(channel_t::AUDIO, std::shared_ptr<RawTcpConnectionBase>());
    // A null pointer and a channel number past the last are both ignored, so the channel mask
    // still holds only VIDEO's bit, 1 << 1.
    session.set_connection(static_cast<channel_t>(6), make<FakeEnet>());
    session.clear_connection(std::shared_ptr<EnetChannelBase>());
    EXPECT_EQ(session.channels.load(), 1u << 1);
}

// One channel can be held at once by a connection of each transport; clearing one transport's
// connection leaves the others in place.
TEST_F(SessionTest, ChannelPresenceFollowsEveryTransport) {
    auto websocket = make<FakeWebsocket>();
    auto raw = make<FakeRawTcp>();
    auto enet = make<FakeEnet>();
    session.set_connection(channel_t::VIDEO, websocket);
    session.set_connection(channel_t::VIDEO, raw);
    session.set_connection(channel_t::AUDIO, enet);
    session.set_connection(channel_t::CONTROL, raw);

    session.clear_connection(websocket);
    EXPECT_TRUE(session.check_connection(channel_t::VIDEO)) << "raw TCP still holds video";
    EXPECT_EQ(data_of(*websocket)->webnet_connection.load(), nullptr);
    // Clearing unlinks the session and state from a connection's user data but keeps its keys.
    EXPECT_EQ(data_of(*websocket)->access_key, session.access_key) << "keys stay";

    const unsigned char message[] = {0x62, 1, 2};
    EXPECT_TRUE(session.send_data(channel_t::VIDEO, message, sizeof message));
    EXPECT_EQ(raw->sent().size(), 1u);
    EXPECT_TRUE(websocket->sent().empty());

    session.clear_connection(raw);
    EXPECT_FALSE(session.check_connection(channel_t::VIDEO));
    EXPECT_FALSE(session.check_connection(channel_t::CONTROL));
    EXPECT_TRUE(session.check_connection(channel_t::AUDIO)) << "the ENet channel stays";
    EXPECT_FALSE(session.all_disable());
    // Clearing only detaches a connection; it never closes it.
    EXPECT_FALSE(raw->closed);
}

// all_enable needs MAIN, AUDIO, VIDEO or CONTROL, so CLIPBOARD and PRINTER alone do not count,
// although any held channel makes all_disable false.
TEST_F(SessionTest, OnlyMainAudioVideoOrControlEnable) {
    struct Case {
        std::vector<channel_t> held;
        bool enable;
    };
    const Case cases[] = {
        {{channel_t::CLIPBOARD, channel_t::PRINTER}, false},
        {{channel_t::MAIN}, true},
        {{channel_t::AUDIO}, true},
        {{channel_t::VIDEO}, true},
        {{channel_t::CONTROL, channel_t::PRINTER}, true},
    };
    for (const Case& c : cases) {
        webnet_connection_t fresh;
        for (channel_t channel : c.held) {
            fresh.set_connection(channel, make<FakeEnet>());
        }
        EXPECT_EQ(fresh.all_enable(), c.enable);
        EXPECT_FALSE(fresh.all_disable());
        // Detaching here keeps the fixture's data blocks from pointing at a session that is about
        // to be destroyed.
        fresh.clear_connection();
    }
}

// The first filled slot is used, in the order websocket, raw TCP, ENet. If that send fails, false
// is returned and no other transport is tried. Websocket sends go out as binary and ENet sends as
// reliable.
TEST_F(SessionTest, SendPrefersWebsocketThenRawTcpThenEnetWithoutRetry) {
    struct Case {
        const char* name;
        bool websocket, raw, enet;  // which slots hold a connection
        bool websocket_ok, raw_ok;  // what those transports answer
        const char* carrier;        // who gets the bytes
        bool result;
    };
    const Case cases[] = {
        {"all three", true, true, true, true, true, "websocket", true},
        {"websocket refuses, no retry", true, true, true, false, true, "websocket", false},
        {"raw TCP and ENet", false, true, true, true, true, "raw", true},
        {"raw TCP refuses, no retry", false, true, true, true, false, "raw", false},
        {"ENet alone", false, false, true, true, true, "enet", true},
    };
    const unsigned char message[] = {0x61, 9, 8, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        webnet_connection_t fresh;
        auto websocket = make<FakeWebsocket>();
        auto raw = make<FakeRawTcp>();
        auto enet = make<FakeEnet>();
        websocket->accept = c.websocket_ok;
        raw->accept = c.raw_ok;
        if (c.websocket) {
            fresh.set_connection(channel_t::AUDIO, websocket);
        }
        if (c.raw) {
            fresh.set_connection(channel_t::AUDIO, raw);
        }
        if (c.enet) {
            fresh.set_connection(channel_t::AUDIO, enet);
        }

        EXPECT_EQ(fresh.send_data(channel_t::AUDIO, message, sizeof message), c.result);
        const std::vector<Bytes> one = {Bytes(message, message + sizeof message)};
        auto expected_for = [&c, &one](const char* carrier) {
            return std::string(c.carrier) == carrier ? one : std::vector<Bytes>{};
        };
        EXPECT_EQ(websocket->sent(), expected_for("websocket"));
        EXPECT_EQ(raw->sent(), expected_for("raw"));
        EXPECT_EQ(enet->sent(), expected_for("enet"));
        if (!websocket->sent().empty()) {
            EXPECT_FALSE(websocket->text) << "binary message";
        }
        if (!enet->sent().empty()) {
            EXPECT_TRUE(enet->reliable);
        }

        EXPECT_FALSE(fresh.send_data(channel_t::VIDEO, message, sizeof message)) << "channel not present";
        EXPECT_FALSE(fresh.send_data(static_cast<channel_t>(6), message, sizeof message));
        fresh.clear_connection();
    }
}

// A connection replaced on a channel loses its link to the session and to the state unless it
// still holds another of the session's channels; it is not closed.
TEST_F(SessionTest, DisplacedConnectionLosesItsSession) {
    auto first = make<FakeRawTcp>();
    auto second = make<FakeRawTcp>();
    session.set_connection(channel_t::MAIN, first);
    session.set_connection(channel_t::MAIN, second);

    EXPECT_TRUE(session.check_connection(channel_t::MAIN, second));
    EXPECT_EQ(data_of(*first)->webnet_connection.load(), nullptr);
    EXPECT_EQ(data_of(*first)->state.load(), nullptr);
    EXPECT_EQ(data_of(*second)->webnet_connection.load(), &session);
    EXPECT_FALSE(first->closed);

    // Still carrying another channel of the session, a displaced connection keeps it.
    auto both = make<FakeWebsocket>();
    session.set_connection(channel_t::MAIN, both);
    session.set_connection(channel_t::VIDEO, both);
    session.set_connection(channel_t::VIDEO, make<FakeWebsocket>());
    EXPECT_EQ(data_of(*both)->webnet_connection.load(), &session);

    // Setting the same connection again is not a displacement.
    session.set_connection(channel_t::MAIN, both);
    EXPECT_EQ(data_of(*both)->webnet_connection.load(), &session);
}

// A session clears a connection's user data only while that data points at itself, so one
// connection shared by two sessions keeps the link of whichever session set it last.
TEST_F(SessionTest, ClearingLeavesOtherSessionsUserDataAlone) {
    webnet_connection_t other;
    auto shared = make<FakeEnet>();
    session.set_connection(channel_t::MAIN, shared);
    other.set_connection(channel_t::MAIN, shared);

    session.clear_connection(shared);
    EXPECT_EQ(data_of(*shared)->webnet_connection.load(), &other);
    session.set_connection(channel_t::AUDIO, shared);
    other.clear_connection();
    EXPECT_EQ(data_of(*shared)->webnet_connection.load(), &session);
}

// Clearing everything also drops the controller flag and every reference the session held, leaving
// the test's pointer as the only owner.
TEST_F(SessionTest, ClearAllDetachesEveryConnectionAndLeavesControl) {
    auto websocket = make<FakeWebsocket>();
    auto raw = make<FakeRawTcp>();
    auto enet = make<FakeEnet>();
    session.set_connection(channel_t::MAIN, websocket);
    session.set_connection(channel_t::VIDEO, raw);
    session.set_connection(channel_t::PRINTER, enet);
    session.controller = true;

    session.clear_connection();
    EXPECT_TRUE(session.all_disable());
    EXPECT_FALSE(session.controller.load());
    for (FakeEnd* end : std::initializer_list<FakeEnd*>{websocket.get(), raw.get(), enet.get()}) {
        EXPECT_EQ(data_of(*end)->webnet_connection.load(), nullptr);
        EXPECT_EQ(data_of(*end)->state.load(), nullptr);
        EXPECT_FALSE(end->closed);
    }
    EXPECT_FALSE(session.check_connection(channel_t::VIDEO, raw));
    EXPECT_EQ(websocket.use_count(), 1) << "the session holds no reference any more";
}

}  // namespace
