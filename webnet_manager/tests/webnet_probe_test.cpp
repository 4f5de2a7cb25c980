// test-labels: tsan
// Bandwidth probing over real loopback connections: the replies to
// bandwidth-detect requests on every transport, and the probes that follow
// an accepted start.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/manager_fixture.h"
#include "test_support/test_controller.h"
#include "webnet_manager_impl.h"

namespace {

using transport_t = TestController::transport_t;

const uint8_t DETECT = 0xC9;
const size_t RECORD_SIZE = 24;

struct detect_t {
    uint64_t time = 0x0102030405060708ULL;
    uint32_t rate = 0;
    uint32_t bitrate = 0;
    uint32_t size = 0;
    uint16_t duration = 0;
    uint8_t start = 0;
    uint8_t result = 0;
};

bytes_t encode(const detect_t& d) {
    bytes_t out;
    put_u64(out, d.time);
    put_u32(out, d.rate);
    put_u32(out, d.bitrate);
    put_u32(out, d.size);
    put_u16(out, d.duration);
    put_u8(out, d.start);
    put_u8(out, d.result);
    return out;
}

detect_t decode(const bytes_t& body) {
    detect_t d;
    d.time = get_u64(body, 0);
    d.rate = get_u32(body, 8);
    d.bitrate = get_u32(body, 12);
    d.size = get_u32(body, 16);
    d.duration = static_cast<uint16_t>(body[20] << 8 | body[21]);
    d.start = body[22];
    d.result = body[23];
    return d;
}

detect_t start_request(uint32_t rate, uint32_t bitrate, uint16_t duration) {
    detect_t d;
    d.rate = rate;
    d.bitrate = bitrate;
    d.duration = duration;
    d.start = 1;
    return d;
}

class ProbeTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        ASSERT_TRUE(manager.init(&host, all_transports_params(ports_)));
    }
    void TearDown() override {
        manager.exit();
        ManagerFixture::TearDown();
    }

    std::unique_ptr<TestController> connect(transport_t transport = transport_t::raw_tcp) {
        auto controller = TestController::connect(transport, ports_[static_cast<int>(transport)]);
        EXPECT_TRUE(controller);
        return controller;
    }
    std::unique_ptr<TestController> logged_in(transport_t transport = transport_t::raw_tcp) {
        auto controller = connect(transport);
        if (controller && controller->login() == 0) {
            ADD_FAILURE() << "login failed";
            return nullptr;
        }
        return controller;
    }
    // The reply (or probe) to a request: its record, or result 0xFF when none came.
    static detect_t ask(TestController& controller, const detect_t& request) {
        detect_t reply;
        reply.result = 0xFF;
        bytes_t body;
        if (controller.send(DETECT, encode(request)) && controller.wait_message(DETECT, body) &&
            body.size() >= RECORD_SIZE) {
            reply = decode(body);
        }
        return reply;
    }
    // The next `count` probes, each waited for as long as it may take;
    // fewer when one did not come.
    static std::vector<detect_t> probes(TestController& controller, size_t count) {
        std::vector<detect_t> out;
        bytes_t body;
        while (out.size() < count && controller.wait_message(DETECT, body)) {
            if (body.size() < RECORD_SIZE) {
                ADD_FAILURE() << "a probe of " << body.size() << " bytes";
                break;
            }
            EXPECT_EQ(body.size(), RECORD_SIZE + decode(body).size);
            out.push_back(decode(body));
        }
        return out;
    }

    WebnetManagerImpl manager;
    unsigned short ports_[3] = {};
};

TEST_F(ProbeTest, RepliesOnEveryTransport) {
    struct Case {
        const char* name;
        bool session;
        detect_t request;
        uint8_t result;
    };
    detect_t stop;
    stop.rate = 10;
    stop.bitrate = 800;
    stop.size = 123;
    stop.duration = 2;
    const Case cases[] = {
        {"stop without a session", false, stop, 0},
        {"start without a session", false, start_request(10, 800, 2), 0},
        {"stop", true, stop, 1},
        {"start for 0 seconds", true, start_request(10, 800, 0), 0},
        {"start at rate 0", true, start_request(0, 800, 2), 0},
        {"start with more filler than 8 MiB", true, start_request(1, 67108865, 1), 0},
        {"start with more probes than 32 bits hold", true, start_request(65538, 8, 65535), 0},
    };
    for (transport_t transport : {transport_t::raw_tcp, transport_t::websocket, transport_t::enet}) {
        auto anonymous = connect(transport);
        auto member = logged_in(transport);
        ASSERT_TRUE(anonymous && member);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(transport) << ": " << c.name);
            const detect_t reply = ask(c.session ? *member : *anonymous, c.request);
            EXPECT_EQ(reply.result, c.result);
            EXPECT_EQ(reply.size, 0u);
            EXPECT_EQ(reply.time, c.request.time);
            EXPECT_EQ(reply.rate, c.request.rate);
            EXPECT_EQ(reply.bitrate, c.request.bitrate);
            EXPECT_EQ(reply.duration, c.request.duration);
            EXPECT_EQ(reply.start, c.request.start);
        }
    }
}

TEST_F(ProbeTest, AStartIsAnsweredByItsProbesOnTheirSchedule) {
    auto controller = logged_in();
    auto other = logged_in();
    ASSERT_TRUE(controller && other);
    // 10 probes a second at 800 kbit/s for 2 seconds: 20 probes of 10,000
    // filler bytes, 100 ms apart. Another session probes at the same time.
    ASSERT_TRUE(controller->send(DETECT, encode(start_request(10, 800, 2))));
    ASSERT_TRUE(other->send(DETECT, encode(start_request(5, 80, 2))));
    std::vector<uint64_t> times;
    for (int i = 0; i < 20; ++i) {
        bytes_t body;
        ASSERT_TRUE(controller->wait_message(DETECT, body)) << "probe " << i;
        ASSERT_EQ(body.size(), 10024u);  // 10,025 bytes with the type byte
        const detect_t probe = decode(body);
        EXPECT_EQ(probe.rate, 10u);
        EXPECT_EQ(probe.bitrate, 800u);
        EXPECT_EQ(probe.size, 10000u);
        EXPECT_EQ(probe.duration, 2u);
        EXPECT_EQ(probe.start, 1u);
        EXPECT_EQ(probe.result, 2u);
        EXPECT_EQ(bytes_t(body.begin() + RECORD_SIZE, body.end()), bytes_t(10000, 0));
        times.push_back(probe.time);
    }
    // The host's send times keep the phase of the first: probe k leaves no
    // sooner than k intervals after it.
    for (size_t k = 1; k < times.size(); ++k) {
        EXPECT_GE(times[k] - times[0], k * 100000000ULL) << "probe " << k;
    }
    EXPECT_TRUE(controller->no_message(DETECT, 400));  // the 20th ended the schedule
    // 5 a second for 2 seconds: 10 probes of 2,000 filler bytes, then nothing.
    const std::vector<detect_t> others = probes(*other, 10);
    ASSERT_EQ(others.size(), 10u);
    for (const detect_t& probe : others) {
        EXPECT_EQ(probe.size, 2000u);
    }
    EXPECT_TRUE(other->no_message(DETECT, 400));
}

TEST_F(ProbeTest, ProbesGoOnTheMainChannelWhateverChannelTheRequestCameOn) {
    auto main = connect();
    ASSERT_TRUE(main);
    const uint32_t access_key = main->login();
    ASSERT_NE(access_key, 0u);
    auto control = connect();
    ASSERT_TRUE(control);
    uint32_t reply_key = 0;
    ASSERT_TRUE(control->open_channel(access_key, 2, reply_key));
    ASSERT_EQ(reply_key, access_key);

    ASSERT_TRUE(control->send(DETECT, encode(start_request(10, 8, 1))));
    EXPECT_EQ(probes(*main, 10).size(), 10u);
    EXPECT_TRUE(main->no_message(DETECT, 400));
    EXPECT_TRUE(control->no_message(DETECT, 0));
}

TEST_F(ProbeTest, AStopEndsProbingAndARestartBeginsAfresh) {
    auto controller = logged_in();
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->send(DETECT, encode(start_request(20, 80, 100))));
    bytes_t body;
    ASSERT_TRUE(controller->wait_message(DETECT, body));
    ASSERT_EQ(decode(body).result, 2u);

    detect_t stop;
    stop.rate = 20;
    ASSERT_TRUE(controller->send(DETECT, encode(stop)));
    // Probes already on their way may come before the reply.
    size_t early = 0;
    while (controller->wait_message(DETECT, body) && decode(body).result == 2u) {
        ++early;
    }
    EXPECT_EQ(decode(body).result, 1u);
    EXPECT_LT(early, 2000u);  // answered while the schedule still ran
    // After the reply at most the probe of a pass already under way comes:
    // a schedule still running would send one every 50 ms.
    size_t late = 0;
    while (late < 2 && !controller->no_message(DETECT, 400)) {
        ++late;
    }

    ASSERT_TRUE(controller->send(DETECT, encode(start_request(10, 8, 1))));
    // 10 probes of 100 bytes, then nothing; the old schedule's last probe,
    // if it is still on its way, comes before them.
    size_t fresh = 0;
    while (fresh < 10 && controller->wait_message(DETECT, body)) {
        if (decode(body).rate == 20u) {
            ++late;
        } else {
            EXPECT_EQ(decode(body).size, 100u);
            ++fresh;
        }
    }
    EXPECT_LE(late, 1u);
    EXPECT_EQ(fresh, 10u);
    EXPECT_TRUE(controller->no_message(DETECT, 400));
}

TEST_F(ProbeTest, TheRequestsSizeFieldIsBoundedAndAWrongLengthClosesTheConnection) {
    auto controller = logged_in();
    ASSERT_TRUE(controller);
    detect_t at_limit = start_request(10, 8, 1);
    at_limit.size = 8388608;
    ASSERT_TRUE(controller->send(DETECT, encode(at_limit)));
    bytes_t body;
    ASSERT_TRUE(controller->wait_message(DETECT, body));
    EXPECT_EQ(decode(body).result, 2u);  // accepted: a probe, not a reply
    EXPECT_EQ(decode(body).size, 100u);  // the filler comes from bitrate and rate

    detect_t past_limit = at_limit;
    past_limit.size = 8388609;
    bytes_t short_body = encode(at_limit);
    short_body.pop_back();
    bytes_t long_body = encode(at_limit);
    long_body.push_back(0);
    for (const bytes_t& request : {encode(past_limit), short_body, long_body}) {
        auto other = logged_in();
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->send(DETECT, request));
        EXPECT_TRUE(other->wait_closed());
        EXPECT_TRUE(other->no_message(DETECT, 0));  // no reply
    }
}

}  // namespace
