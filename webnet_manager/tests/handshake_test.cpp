// test-labels: tsan
// Key exchange, authentication, channels and the close path, driven by test
// controllers over real loopback connections on all three transports.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/control_steps.h"
#include "test_support/eventually.h"
#include "test_support/manager_fixture.h"
#include "test_support/online_endpoint.h"
#include "test_support/test_controller.h"
#include "webnet_manager_impl.h"

namespace {

using transport_t = TestController::transport_t;

// The order follows the transport enum values, which connect also uses as its index into ports_.
const transport_t ALL_TRANSPORTS[] = {transport_t::raw_tcp, transport_t::websocket, transport_t::enet};

// The websocket transport is named "tcp" and ENet "udp". TokensNameTheTransport expects these same
// strings as token suffixes, so they must match the manager's.
const char* transport_name(transport_t transport) {
    switch (transport) {
        case transport_t::raw_tcp:
            return "raw_tcp";
        case transport_t::websocket:
            return "tcp";
        case transport_t::enet:
            return "udp";
    }
    return "";
}

// An online-access endpoint whose answer stays under way until released:
// it begins a chunked answer at once and adds a blank every 100 ms, so the
// check's reads never wait long enough to time out.
class HeldEndpoint {
public:
    // Binds to a free loopback port and serves on its own thread. The constructor returns only
    // once the server reports running, so url() can be used at once.
    HeldEndpoint() {
        server_.Post("/check", [this](const httplib::Request&, httplib::Response& response) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                asked_ = true;
            }
            changed_.notify_all();
            // Starts a chunked answer at once. httplib keeps calling answer for the next chunk
            // until it returns false or the sink is done.
            response.set_chunked_content_provider(
                "application/json", [this](size_t, httplib::DataSink& sink) { return answer(sink); });
        });
        port_ = static_cast<unsigned short>(server_.bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // release comes before stop, so a pending answer call wakes, finishes its reply and lets the
    // server thread be joined.
    ~HeldEndpoint() {
        release();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/check"; }
    // Whether a check has come.
    bool wait_asked() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false if no check arrives within the scaled MUST_HAPPEN_MS.
        return changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)),
                                 [this] { return asked_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    bool answer(httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Each call waits up to 100 ms. Without a release it writes one blank and returns the
        // write's result, so a failed write ends the stream. After release it writes "{}" and
        // finishes the answer.
        if (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return released_; })) {
            lock.unlock();
            return sink.write(" ", 1);
        }
        lock.unlock();
        sink.write("{}", 2);
        sink.done();
        return true;
    }

    httplib::Server server_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool released_ = false;
};

// Runs one manager with raw TCP, WebSocket and ENet all enabled on free ports, and remembers each
// port for connect.
class HandshakeTest : public ManagerFixture {
protected:
    struct Options {
        access_t access = access_t::OPEN;
        std::string target;
        bool multi_controller = true;
        bool preempt = false;
    };

    void start(const Options& options) {
        webnet_params_t params = host_params(1, free_port());
        params.websocket_enable = true;
        params.websocket_port = free_port();
        params.udp_enable = true;
        params.udp_port = free_udp_port();
        params.multi_controller = options.multi_controller;
        params.preempt_controller = options.preempt;
        params.access_type = options.access;
        // strncpy copies at most one byte fewer than the field holds.
        std::strncpy(params.access_target, options.target.c_str(), sizeof(params.access_target) - 1);
        // ports_ is indexed by the transport's enum value: raw TCP 0, WebSocket 1, ENet 2.
        ports_[0] = params.raw_tcp_port1;
        ports_[1] = params.websocket_port;
        ports_[2] = params.udp_port;
        ASSERT_TRUE(manager.init(&host, params));
    }
    void start() { start(Options()); }

    // Null when the connection cannot be made: callers assert on it.
    std::unique_ptr<TestController> connect(transport_t transport, uint8_t enet_channel = 0) {
        return TestController::connect(transport, ports_[static_cast<int>(transport)], MUST_HAPPEN_MS,
                                       enet_channel);
    }
    // Sends an authentication with the online key and does not wait for the reply.
    static bool send_online_key(TestController& controller, const std::string& online_key) {
        // The online key is masked with the controller's pending key from the exchange. The body
        // then holds access key 0, version 1, the masked length, four bytes {3,0,0,0} and the
        // masked bytes, a 16-byte header ahead of the credential.
        const bytes_t masked = TestController::mask(online_key, controller.pending_key());
        bytes_t body;
        put_u32(body, 0);
        put_u32(body, 1);
        put_u32(body, static_cast<uint32_t>(masked.size()));
        body.insert(body.end(), {3, 0, 0, 0});
        body.insert(body.end(), masked.begin(), masked.end());
        return controller.send(0x42, body);
    }

    // What the registry holds, read under the manager's mutex.
    template <typename Read>
    auto with_session(uint32_t key, Read read) {
        // read_registry runs the lambda with the manager's mutex held, so find and the reads of
        // the session happen under the same lock writers take.
        return manager.read_registry(
            [key, &read](const WebnetRegistry& registry) { return read(registry.find(key)); });
    }
    bool registered(uint32_t key) {
        return with_session(key, [](const webnet_connection_t* session) { return session != nullptr; });
    }
    bool holds_channel(uint32_t key, channel_t channel) {
        return with_session(key, [channel](const webnet_connection_t* session) {
            return session != nullptr && session->check_connection(channel);
        });
    }
    std::string token(uint32_t key) {
        return with_session(key, [](const webnet_connection_t* session) {
            return session != nullptr ? session->detail->token : std::string();
        });
    }
    std::vector<switch_t> permissions(uint32_t key) {
        return with_session(key, [](const webnet_connection_t* session) {
            if (session == nullptr) {
                return std::vector<switch_t>();
            }
            const online_switch_t& p = session->online_switch;
            // The seven permissions are listed in a fixed order; the Case tables below give their
            // expected values in this same order.
            return std::vector<switch_t>{p.audio,
                                         p.video,
                                         p.cursor,
                                         p.control,
                                         p.microphone,
                                         p.clip_client_to_server,
                                         p.clip_server_to_client};
        });
    }
    uint32_t online_key_owner(const std::string& online_key) {
        return manager.read_registry(
            [&online_key](const WebnetRegistry& registry) { return registry.online_key_owner(online_key); });
    }

    WebnetManagerImpl manager;
    unsigned short ports_[3] = {};
};

// ---- key exchange ----------------------------------------------------------------

TEST_F(HandshakeTest, KeyExchangeGivesAKeyBesidesZeroAndTheControllersOwnAndKeepsThePendingKey) {
    start();
    for (transport_t transport : ALL_TRANSPORTS) {
        SCOPED_TRACE(transport_name(transport));
        auto controller = connect(transport);
        ASSERT_TRUE(controller);
        uint32_t first = 0;
        // The first exchange must return a key that is neither 0 nor the value the controller
        // sent.
        ASSERT_TRUE(controller->exchange_key(0x0BADF00D, first));
        EXPECT_NE(first, 0u);
        EXPECT_NE(first, 0x0BADF00Du);
        EXPECT_TRUE(controller->last_was_binary_or_reliable());
        // A second exchange answers pending ^ d and keeps the pending key.
        uint32_t second = 0;
        ASSERT_TRUE(controller->exchange_key(0x00C0FFEE, second));
        // The second exchange's answer must equal the pending key XOR the value sent, which shows
        // the pending key from the first exchange was kept.
        EXPECT_EQ(second, controller->pending_key() ^ 0x00C0FFEEu);
        uint32_t access_key = 0;
        uint8_t reason = 9;
        ASSERT_TRUE(controller->authenticate("", access_key, reason));
        EXPECT_NE(access_key, 0u);
        EXPECT_EQ(reason, 0);
    }
}

TEST_F(HandshakeTest, MalformedKeyExchangeClosesTheConnection) {
    start();
    // The three bodies are a zero key, one byte short of a 4-byte key and one byte over. Each must
    // close the connection.
    const bytes_t bodies[] = {{0, 0, 0, 0}, {0, 0, 1}, {0, 0, 0, 1, 0}};
    for (transport_t transport : {transport_t::raw_tcp, transport_t::websocket}) {
        for (const bytes_t& body : bodies) {
            SCOPED_TRACE(transport_name(transport));
            auto controller = connect(transport);
            ASSERT_TRUE(controller);
            ASSERT_TRUE(controller->send(0x41, body));
            EXPECT_TRUE(controller->wait_closed());
        }
    }
}

TEST_F(HandshakeTest, AuthenticationBeforeKeyExchangeIsAnsweredWithKeyZeroAndTheConnectionStays) {
    start();
    auto controller = connect(transport_t::raw_tcp);
    ASSERT_TRUE(controller);
    uint32_t access_key = 1;
    uint8_t reason = 9;
    // The manager answers with access key 0 and reason 0 instead of closing. login afterward still
    // succeeds on the same connection.
    ASSERT_TRUE(controller->authenticate("anything", access_key, reason));
    EXPECT_EQ(access_key, 0u);
    EXPECT_EQ(reason, 0);
    EXPECT_NE(controller->login(), 0u);
}

TEST_F(HandshakeTest, MalformedAuthenticationClosesTheConnection) {
    start();
    // 15 bytes are one short of the 16-byte authentication header.
    bytes_t short_record(15, 0);
    bytes_t wrong_length;
    put_u32(wrong_length, 0);
    put_u32(wrong_length, 0);
    put_u32(wrong_length, 5);  // five credential bytes announced, four sent
    wrong_length.insert(wrong_length.end(), {0, 0, 0, 0, 'a', 'b', 'c', 'd'});
    // The first 16 bytes of wrong_length are kept with byte 8, the first byte of the length field,
    // set to 0xFF, so the announced length becomes huge.
    bytes_t huge_length(wrong_length.begin(), wrong_length.begin() + 16);
    huge_length[8] = 0xFF;  // a length that would wrap when 16 is added
    for (const bytes_t& body : {short_record, wrong_length, huge_length}) {
        auto controller = connect(transport_t::raw_tcp);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(controller->exchange_key());
        ASSERT_TRUE(controller->send(0x42, body));
        EXPECT_TRUE(controller->wait_closed());
    }
}

// ---- access types ----------------------------------------------------------------

TEST_F(HandshakeTest, AccessTypesDecideWithTheirReasons) {
    struct Case {
        access_t access;
        std::string target;
        std::string credential;
        bool passes;
        uint8_t reason;
    };
    // The reasons the tests expect are 0 for a pass, 2 for a refused credential and 1 for an
    // access type value (4) outside the enum. The SHARED_CODE cases check that the match is exact,
    // in length and in letter case.
    const Case cases[] = {
        {access_t::OPEN, "", "", true, 0},
        {access_t::OPEN, "", "whatever it is", true, 0},
        {access_t::SHARED_CODE, "s3cret-code", "s3cret-code", true, 0},
        {access_t::SHARED_CODE, "s3cret-code", "s3cret-cod", false, 2},
        {access_t::SHARED_CODE, "s3cret-code", "s3cret-codex", false, 2},
        {access_t::SHARED_CODE, "s3cret-code", "S3cret-code", false, 2},
        {access_t::REFUSE_ALL, "", "", false, 2},
        {static_cast<access_t>(4), "", "", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credential + " with access type " + std::to_string(static_cast<int>(c.access)));
        // Each case restarts the manager, because the access type is fixed at init.
        manager.exit();
        Options options;
        options.access = c.access;
        options.target = c.target;
        start(options);
        auto controller = connect(transport_t::raw_tcp);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(controller->exchange_key());
        uint32_t access_key = 0;
        uint8_t reason = 9;
        ASSERT_TRUE(controller->authenticate(c.credential, access_key, reason));
        EXPECT_EQ(access_key != 0, c.passes);
        EXPECT_EQ(reason, c.reason);
        if (c.passes) {
            EXPECT_EQ(permissions(access_key), std::vector<switch_t>(7, switch_t::UNCHANGED));
            // A passing raw-TCP login gets the token "<access key>-raw_tcp" and all seven
            // permissions UNCHANGED.
            EXPECT_EQ(token(access_key), std::to_string(access_key) + "-raw_tcp");
            continue;
        }
        // A refused controller may try again on the same connection.
        ASSERT_TRUE(controller->authenticate(c.credential, access_key, reason));
        EXPECT_EQ(access_key, 0u);
    }
    // No credential may be written to the log, whether it passed or was refused.
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST_F(HandshakeTest, RepeatedAuthenticationOnAnAuthenticatedConnectionKeepsItsSession) {
    start();
    auto controller = connect(transport_t::websocket);
    ASSERT_TRUE(controller);
    const uint32_t access_key = controller->login();
    ASSERT_NE(access_key, 0u);
    uint32_t again = 0;
    uint8_t reason = 9;
    ASSERT_TRUE(controller->authenticate("", again, reason));
    EXPECT_EQ(again, access_key);
    EXPECT_EQ(reason, 0);
}

TEST_F(HandshakeTest, TokensNameTheTransport) {
    start();
    for (transport_t transport : ALL_TRANSPORTS) {
        auto controller = connect(transport);
        ASSERT_TRUE(controller);
        const uint32_t access_key = controller->login();
        ASSERT_NE(access_key, 0u);
        EXPECT_EQ(token(access_key), std::to_string(access_key) + "-" + transport_name(transport));
    }
}

TEST_F(HandshakeTest, OnlineCheckPostsTheKeyAndAppliesTheAnswer) {
    OnlineEndpoint endpoint;
    Options options;
    options.access = access_t::ONLINE_KEY;
    options.target = endpoint.url();
    start(options);
    struct Case {
        int status;
        std::string answer;
        bool passes;
        std::vector<switch_t> permissions;
    };
    const auto U = switch_t::UNCHANGED;
    // Any 2xx status passes; the answer's booleans set ON or OFF, and a non-boolean value such as
    // "yes" leaves a permission UNCHANGED. A body that is not JSON still passes with nothing
    // changed. A non-2xx status refuses with reason 2, whatever the body.
    const Case cases[] = {
        {200, "{\"audio\":false}", true, {switch_t::OFF, U, U, U, U, U, U}},
        {201,
         "{\"video\":true,\"control\":false,\"cursor\":\"yes\",\"clip_server_to_client\":true}",
         true,
         {U, switch_t::ON, U, switch_t::OFF, U, U, switch_t::ON}},
        {200, "not json at all", true, std::vector<switch_t>(7, U)},
        {404, "{}", false, {}},
        {500, "{\"audio\":true}", false, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        endpoint.answer(c.status, c.answer);
        const std::string online_key = "key \"" + std::to_string(index++) + "\"\\";
        auto controller = connect(transport_t::raw_tcp);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(controller->exchange_key());
        uint32_t access_key = 0;
        uint8_t reason = 9;
        ASSERT_TRUE(controller->authenticate(online_key, access_key, reason));
        ASSERT_EQ(access_key != 0, c.passes);
        EXPECT_EQ(reason, c.passes ? 0 : 2);
        // index was already incremented when the key was built, so index - 1 names the key of this
        // case.
        EXPECT_EQ(endpoint.bodies().back(),
                  "{\"online_key\":\"key \\\"" + std::to_string(index - 1) + "\\\"\\\\\"}");
        if (c.passes) {
            EXPECT_EQ(permissions(access_key), c.permissions);
            // With online access the token is the online key itself, and the key is registered as
            // owned by the new session.
            EXPECT_EQ(token(access_key), online_key);
            EXPECT_EQ(online_key_owner(online_key), access_key);
        }
    }
    EXPECT_EQ(endpoint.content_type(), "application/json");
    // The online keys start with key ", and none may reach the log.
    EXPECT_FALSE(log.contains("key \""));
}

TEST_F(HandshakeTest, OnlineCheckAddressNeedingTlsIsRefusedAtStart) {
    webnet_params_t params = host_params(1, free_port());
    params.access_type = access_t::ONLINE_KEY;
    std::strcpy(params.access_target, "https://127.0.0.1/check");
    EXPECT_FALSE(manager.init(&host, params));
    EXPECT_TRUE(log.contains("webnet manager init failure while online access target needs tls"));
    std::strcpy(params.access_target, "http://127.0.0.1/check");
    EXPECT_TRUE(manager.init(&host, params));
}

TEST_F(HandshakeTest, OnlineCheckThatNeverAnswersIsRefusedAfterItsTimeOut) {
    // A listener that accepts connections into its backlog and never answers.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    Options options;
    options.access = access_t::ONLINE_KEY;
    options.target = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/check";
    start(options);

    auto waiting = connect(transport_t::raw_tcp);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting->exchange_key());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_online_key(*waiting, "stalled"));
    bytes_t reply;
    ASSERT_TRUE(waiting->wait_message(0x42, reply));
    // The refusal must come no earlier than 2 s, the check's time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The 17-byte reply holds the masked access key at offset 0 and the reason at byte 16.
    // Unmasking it with the pending key gives 0, and the reason is 2.
    ASSERT_EQ(reply.size(), 17u);
    EXPECT_EQ(get_u32(reply, 0) ^ waiting->pending_key(), 0u);
    EXPECT_EQ(reply[16], 2);
    ::close(silent);
}

TEST_F(HandshakeTest, OtherHandshakesGoOnWhileAnOnlineCheckIsUnderWay) {
    HeldEndpoint endpoint;
    Options options;
    options.access = access_t::ONLINE_KEY;
    options.target = endpoint.url();
    start(options);

    auto waiting = connect(transport_t::raw_tcp);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting->exchange_key());
    ASSERT_TRUE(send_online_key(*waiting, "held"));
    ASSERT_TRUE(endpoint.wait_asked());

    // Another controller's handshake, which needs the manager's mutex,
    // finishes while the check waits for its answer.
    auto other = connect(transport_t::websocket);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exchange_key());
    uint32_t other_key = 1;
    // An open-channel request for an unknown key is answered with 0 while the check is still held.
    // The manager's mutex is therefore not held across the HTTP check.
    ASSERT_TRUE(other->open_channel(12345, 2, other_key));
    EXPECT_EQ(other_key, 0u);

    // The check was still under way: its answer, given now, lets the first in.
    endpoint.release();
    bytes_t reply;
    ASSERT_TRUE(waiting->wait_message(0x42, reply));
    ASSERT_EQ(reply.size(), 17u);
    // After release, the unmasked access key is nonzero and the reason 0.
    EXPECT_NE(get_u32(reply, 0) ^ waiting->pending_key(), 0u);
    EXPECT_EQ(reply[16], 0);
}

TEST_F(HandshakeTest, OccupiedOnlineKeyIsRefusedOrPreempted) {
    OnlineEndpoint endpoint;
    for (bool preempt : {false, true}) {
        SCOPED_TRACE(preempt ? "preempt" : "no preempt");
        manager.exit();
        Options options;
        options.access = access_t::ONLINE_KEY;
        options.target = endpoint.url();
        options.preempt = preempt;
        start(options);
        auto first = connect(transport_t::raw_tcp);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->exchange_key());
        uint32_t first_key = 0;
        uint8_t reason = 9;
        ASSERT_TRUE(first->authenticate("shared-key", first_key, reason));
        ASSERT_NE(first_key, 0u);
        // The first session must be in control, so a preemption has something to take over.
        ASSERT_EQ(capture_start(*first), 1);

        auto second = connect(transport_t::enet);
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->exchange_key());
        uint32_t second_key = 0;
        ASSERT_TRUE(second->authenticate("shared-key", second_key, reason));
        if (!preempt) {
            EXPECT_EQ(second_key, 0u);
            // Without preempt the second login is refused with reason 3, the key keeps its owner
            // and the first controller gets no 0xC5 notice.
            EXPECT_EQ(reason, 3);
            EXPECT_EQ(online_key_owner("shared-key"), first_key);
            EXPECT_TRUE(first->no_message(0xC5));
            continue;
        }
        EXPECT_NE(second_key, 0u);
        EXPECT_EQ(reason, 0);
        EXPECT_EQ(online_key_owner("shared-key"), second_key);
        bytes_t notice;
        ASSERT_TRUE(first->wait_message(0xC5, notice));
        // The 13-byte notice the first controller receives holds 0, the first session's access
        // key, 1 and a final byte 3. The test checks each of these.
        ASSERT_EQ(notice.size(), 13u);
        EXPECT_EQ(get_u32(notice, 0), 0u);
        EXPECT_EQ(get_u32(notice, 4), first_key);
        EXPECT_EQ(get_u32(notice, 8), 1u);
        EXPECT_EQ(notice[12], 3);
        // Preemption takes control from the first session, so the connection is disabled and
        // capture stops.
        EXPECT_FALSE(manager.is_connection_enable());
        EXPECT_EQ(host.calls().back(), "do_capture_stop");
        // The first session stays registered; closing it leaves the key with the second.
        first.reset();
        EXPECT_TRUE(eventually([&] { return !registered(first_key); }));
        EXPECT_EQ(online_key_owner("shared-key"), second_key);
    }
}

// ---- channels -------------------------------------------------------------------

TEST_F(HandshakeTest, OpenChannelAttachesOrRefuses) {
    Options options;
    options.multi_controller = false;
    start(options);
    auto main = connect(transport_t::raw_tcp);
    ASSERT_TRUE(main);
    const uint32_t access_key = main->login();
    ASSERT_NE(access_key, 0u);

    struct Case {
        uint32_t key;
        uint8_t channel;
        uint32_t reply;
    };
    // With multi_controller off and nobody in control, channels 1 and 3 are accepted with the
    // session's key as the reply. Channels 6 and 255 are refused, and so is a key that has no
    // session.
    const Case cases[] = {
        {access_key, 1, access_key}, {access_key, 3, access_key}, {access_key, 6, 0},
        {access_key, 255, 0},        {access_key + 1, 2, 0},
    };
    for (transport_t transport : ALL_TRANSPORTS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(transport_name(transport)) + " channel " + std::to_string(c.channel));
            // ENet controllers connect on ENet channel 3 here.
            auto joining = connect(transport, 3);
            ASSERT_TRUE(joining);
            uint32_t reply = 1;
            ASSERT_TRUE(joining->open_channel(c.key, c.channel, reply));
            EXPECT_EQ(reply, c.reply);
            ASSERT_TRUE(registered(access_key));
            EXPECT_FALSE(holds_channel(access_key, channel_t::CONTROL));
            // The connection stays open after a refusal.
            EXPECT_TRUE(joining->exchange_key());
        }
    }
    // The main channel is the last one: another transport may hold it too.
    auto second_main = connect(transport_t::websocket);
    ASSERT_TRUE(second_main);
    uint32_t reply = 0;
    // Channel 5 attaches a WebSocket connection as the session's main channel while the raw TCP
    // one still holds it, and the reply is the session's key.
    ASSERT_TRUE(second_main->open_channel(access_key, 5, reply));
    EXPECT_EQ(reply, access_key);
    auto closing = connect(transport_t::websocket);
    ASSERT_TRUE(closing);
    // An open-channel request with key 0 gets no reply, and the connection is closed.
    EXPECT_FALSE(closing->open_channel(0, 1, reply));
    EXPECT_TRUE(closing->wait_closed());
}

TEST_F(HandshakeTest, OpenChannelIsRefusedWhileAnotherSessionIsInControlWithoutMultiController) {
    Options options;
    options.multi_controller = false;
    start(options);
    auto holder = connect(transport_t::raw_tcp);
    ASSERT_TRUE(holder);
    const uint32_t holder_key = holder->login();
    auto newcomer = connect(transport_t::raw_tcp);
    ASSERT_TRUE(newcomer);
    const uint32_t newcomer_key = newcomer->login();
    ASSERT_NE(newcomer_key, 0u);
    ASSERT_EQ(capture_start(*holder), 1);

    auto video = connect(transport_t::websocket);
    ASSERT_TRUE(video);
    uint32_t reply = 1;
    // The newcomer's request gets reply 0 while another session is in control without
    // multi_controller. The test still expects the connection to be attached as the newcomer's
    // VIDEO channel.
    ASSERT_TRUE(video->open_channel(newcomer_key, 1, reply));
    EXPECT_EQ(reply, 0u);
    EXPECT_TRUE(holds_channel(newcomer_key, channel_t::VIDEO));
    // The session in control itself may still open channels.
    auto own = connect(transport_t::websocket);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->open_channel(holder_key, 1, reply));
    EXPECT_EQ(reply, holder_key);
}

TEST_F(HandshakeTest, OpenChannelForAnotherSessionLeavesTheFirstAndEndsItWhenEmpty) {
    start();
    auto first = connect(transport_t::raw_tcp);
    ASSERT_TRUE(first);
    const uint32_t first_key = first->login();
    ASSERT_EQ(capture_start(*first), 1);
    auto second = connect(transport_t::raw_tcp);
    ASSERT_TRUE(second);
    const uint32_t second_key = second->login();
    ASSERT_NE(second_key, 0u);

    uint32_t reply = 0;
    // The first session opens channel 2 of the second session on its own only connection. The
    // first then has no connection left, so it leaves control and the registry, capture stops and
    // the service terminates.
    ASSERT_TRUE(first->open_channel(second_key, 2, reply));
    EXPECT_EQ(reply, second_key);
    // The first session has lost its only connection: it leaves control and the registry.
    EXPECT_FALSE(registered(first_key));
    EXPECT_FALSE(manager.is_connection_enable());
    EXPECT_EQ(host.calls(),
              (std::vector<std::string>{"do_capture_start", "do_capture_stop", "do_terminate_service"}));
    // The connection now belongs to the second session; its close does not end it.
    EXPECT_TRUE(holds_channel(second_key, channel_t::CONTROL));
    first.reset();
    // The moved connection now counts as the second session's CONTROL channel. Closing it drops
    // that channel but leaves the second session registered.
    EXPECT_TRUE(eventually([&] { return !holds_channel(second_key, channel_t::CONTROL); }));
    EXPECT_TRUE(registered(second_key));
}

// ---- close path -------------------------------------------------------------------

TEST_F(HandshakeTest, ClosingConnectionsKeepsTheSessionUntilTheLastThenStopsCapture) {
    start();
    auto main = connect(transport_t::raw_tcp);
    ASSERT_TRUE(main);
    const uint32_t access_key = main->login();
    ASSERT_NE(access_key, 0u);
    auto video = connect(transport_t::websocket);
    ASSERT_TRUE(video);
    // The ENet controller uses ENet channel 4, and its request below attaches it as the session's
    // channel 0.
    auto audio = connect(transport_t::enet, 4);
    ASSERT_TRUE(audio);
    uint32_t reply = 0;
    ASSERT_TRUE(video->open_channel(access_key, 1, reply));
    ASSERT_TRUE(audio->open_channel(access_key, 0, reply));
    ASSERT_EQ(capture_start(*main), 1);

    main.reset();
    video.reset();
    ASSERT_TRUE(eventually([&] {
        return !holds_channel(access_key, channel_t::MAIN) && !holds_channel(access_key, channel_t::VIDEO);
    }));
    EXPECT_TRUE(registered(access_key));
    EXPECT_TRUE(manager.is_connection_enable());
    // While any channel remains, the session stays registered and in control, and only capture
    // start has reached the host.
    EXPECT_EQ(host.calls(), std::vector<std::string>{"do_capture_start"});

    ASSERT_TRUE(audio->send_raw({}));  // an empty packet closes its channel, the last one
    ASSERT_TRUE(eventually([&] { return !registered(access_key); }));
    EXPECT_FALSE(manager.is_connection_enable());
    EXPECT_EQ(host.calls(),
              (std::vector<std::string>{"do_capture_start", "do_capture_stop", "do_terminate_service"}));
}

TEST_F(HandshakeTest, LastConnectionClosingReportsCountZeroThenStopsCaptureThenTerminates) {
    start();
    // The registration step connects the fake local service, which then receives the
    // connection-count frames read below.
    registration();
    for (transport_t transport : ALL_TRANSPORTS) {
        SCOPED_TRACE(transport_name(transport));
        auto main = connect(transport);
        ASSERT_TRUE(main);
        const uint32_t access_key = main->login();
        ASSERT_NE(access_key, 0u);
        auto other = connect(transport_t::raw_tcp);
        ASSERT_TRUE(other);
        const uint32_t other_key = other->login();
        ASSERT_EQ(capture_start(*main), 1);
        ASSERT_EQ(capture_start(*other), 1);
        // Each capture start reports the new number in control, 1 then 2.
        ASSERT_EQ(reported_counts(service, 2), (std::vector<int>{1, 2}));

        // Closing a session while another stays in control stops nothing.
        const size_t calls_before = host.calls().size();
        other.reset();
        ASSERT_TRUE(eventually([&] { return !registered(other_key); }));
        EXPECT_EQ(host.calls().size(), calls_before);

        if (transport == transport_t::enet) {
            ASSERT_TRUE(main->send_raw({}));  // an empty packet closes its channel
        } else {
            main.reset();
        }
        ASSERT_TRUE(eventually([&] { return !registered(access_key); }));
        const std::vector<std::string> calls = host.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + calls_before, calls.end()),
                  (std::vector<std::string>{"do_capture_stop", "do_terminate_service"}));
        FakeLocalService::Frame frame;
        // Closing the other session reports 1 and closing the last reports 0. The host calls
        // appear in the order stop capture, then terminate service.
        for (uint32_t expected : {1u, 0u}) {
            ASSERT_TRUE(service.read_frame(frame));
            ASSERT_EQ(frame.type, local_service::msg_connection_count);
            local_service::connection_count count;
            ASSERT_TRUE(count.ParseFromString(frame.payload));
            EXPECT_EQ(count.count(), static_cast<int>(expected));
        }
    }
}

TEST_F(HandshakeTest, SessionCountsTheBytesOfWholeMessagesOnItsConnections) {
    start();
    for (transport_t transport : ALL_TRANSPORTS) {
        SCOPED_TRACE(transport_name(transport));
        auto controller = connect(transport);
        ASSERT_TRUE(controller);
        // Counting starts with the login reply: the login request itself arrives before the
        // session exists and is not counted.
        const uint32_t access_key = controller->login();  // the reply (18 bytes) is the first counted
        ASSERT_NE(access_key, 0u);
        auto video = connect(transport_t::raw_tcp);
        ASSERT_TRUE(video);
        uint32_t reply = 0;
        // 17 bytes each way; the request arrives before the connection joins.
        ASSERT_TRUE(video->open_channel(access_key, 1, reply));
        ASSERT_TRUE(controller->send(0xC7, {1, 2}));  // 3 bytes, ignored
        ASSERT_TRUE(controller->exchange_key());      // 5 bytes each way
        ASSERT_EQ(capture_start(*controller), 1);     // 13 bytes each way
        // A reply is counted once the transport has taken it, which may be
        // just after the controller has it.
        uint64_t recv_bytes = 0, send_bytes = 0;
        eventually([&] {
            std::map<std::string, webnet_state_t> states;
            bool changed = false;
            EXPECT_TRUE(manager.get_states(states, changed));
            const webnet_state_t& state = states.at(token(access_key));
            recv_bytes = state.recv_bytes.load();
            send_bytes = state.send_bytes.load();
            // Sent bytes are 18 + 17 + 5 + 13 = 53. Received bytes are 3 + 5 + 13 = 21, because
            // the 17-byte open-channel request came before its connection joined the session.
            return send_bytes == 18u + 17u + 5u + 13u;
        });
        EXPECT_EQ(recv_bytes, 3u + 5u + 13u);
        EXPECT_EQ(send_bytes, 18u + 17u + 5u + 13u);
    }
}

TEST_F(HandshakeTest, EmptyAndUnknownMessagesKeepTheConnection) {
    start();
    for (transport_t transport : {transport_t::raw_tcp, transport_t::websocket}) {
        SCOPED_TRACE(transport_name(transport));
        auto controller = connect(transport);
        ASSERT_TRUE(controller);
        log.mark();
        ASSERT_TRUE(controller->send_raw({}));
        ASSERT_TRUE(controller->send(0xC7, {1, 2, 3}));
        ASSERT_TRUE(controller->send(0x62, {}));
        ASSERT_TRUE(controller->send(0x82, {0, 0, 0, 0}));
        // A text message is handled like a binary one.
        bytes_t exchange{0x41};
        put_u32(exchange, 77);
        ASSERT_TRUE(controller->send_text(exchange));
        bytes_t reply;
        ASSERT_TRUE(controller->wait_message(0x41, reply));
        EXPECT_TRUE(controller->last_was_binary_or_reliable());
        // 199 and 98 are 0xC7 and 0x62, both logged as invalid types. The 0x82 message reaches the
        // clipboard handler, and the connection then still answers a key exchange.
        EXPECT_TRUE(log.contains_in_order({"handle data message failure while type (199) is invalid",
                                           "handle data message failure while type (98) is invalid",
                                           "handle_clipboard_data_message()"}));
    }
}

TEST_F(HandshakeTest, EmptyEnetPacketClosesOnlyItsChannel) {
    start();
    // ENet channel 7 is used so the closing empty packet targets that channel alone.
    auto controller = connect(transport_t::enet, 7);
    ASSERT_TRUE(controller);
    const uint32_t access_key = controller->login();
    ASSERT_NE(access_key, 0u);
    ASSERT_TRUE(controller->send_raw({}));
    ASSERT_TRUE(eventually([&] { return !registered(access_key); }));
    // Later packets on the closed channel reach no handler.
    ASSERT_TRUE(controller->send(0x41, {0, 0, 0, 9}));
    EXPECT_TRUE(controller->no_message(0x41));
    // Packets on the closed channel are dropped with this log line, and no key-exchange reply
    // comes back.
    EXPECT_TRUE(log.contains("handle udp data failed while size is invalid"));
}

}  // namespace
