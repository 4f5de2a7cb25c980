// Control of capture: which sessions are in control, what the capture host
// is asked to do, what the local service is told, and what controllers hear.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "test_support/control_fixture.h"
#include "test_support/test_controller.h"
#include "webnet_manager.h"

namespace {

class ControlTest : public ControlFixture {
protected:
    using ControlFixture::start;

    // Builds the fixture's host parameters, overrides only the multi-controller, preemption and
    // access fields, and hands them to the fixture's own start, which the using-declaration above
    // keeps visible; without it this overload would hide the fixture's start(params).
    void start(bool multi, bool preempt, access_t access = access_t::OPEN) {
        webnet_params_t params = host_params(1, 0);
        params.multi_controller = multi;
        params.preempt_controller = preempt;
        params.access_type = access;
        start(params);
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void; callers still ASSERT on the returned pointer before using it. The optional
    // key receives the session's access key.
    std::unique_ptr<TestController> controller(uint32_t* key = nullptr) {
        auto result = logged_in_controller(port, key);
        EXPECT_TRUE(result);
        return result;
    }

    // The host's calls made since `from`, among the control operations.
    std::vector<std::string> control_calls(size_t from = 0) {
        // Takes one snapshot of the recorded calls, so a call recorded while the loop runs is not
        // seen; a `from` at or past the end gives an empty list.
        std::vector<std::string> all = control.calls();
        std::vector<std::string> out;
        for (size_t i = from; i < all.size(); ++i) {
            // Only these six operations are kept, so other calls the fixture records cannot break
            // the exact-sequence comparisons below.
            if (all[i] == "do_capture_start" || all[i] == "do_capture_stop" ||
                all[i] == "do_terminate_service" || all[i] == "do_data_start" || all[i] == "do_data_stop" ||
                all[i] == "do_kick_out_controllers") {
                out.push_back(all[i]);
            }
        }
        return out;
    }
};

// Lays out requester, target and a declared length as three 32-bit fields, then `trailing` padding
// bytes of 0x5A. With length 2 and trailing 2 the declared length matches the padding; length 3
// with trailing 2 overruns the body, and length 0 with trailing 1 leaves a byte unaccounted for.
bytes_t kick_request(uint32_t requester, uint32_t target, uint32_t length = 0, size_t trailing = 0) {
    bytes_t body;
    put_u32(body, requester);
    put_u32(body, target);
    put_u32(body, length);
    body.resize(body.size() + trailing, 0x5A);
    return body;
}

TEST_F(ControlTest, JoinedSessionsStartCaptureOnceAndStopItWithTheLast) {
    start(true, false);
    std::vector<std::unique_ptr<TestController>> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(controller());
        ASSERT_TRUE(sessions.back());
    }
    for (auto& session : sessions) {
        EXPECT_EQ(capture_start(*session), 1);
    }
    EXPECT_EQ(capture_start(*sessions[0]), 1);  // again: nothing changes
    EXPECT_EQ(control.count("do_capture_start"), 1u);
    // The service hears the count rise by one per joining session, including after the host was
    // asked to start only once.
    EXPECT_EQ(reported_counts(service, 3), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(manager.is_connection_enable());

    // The first two stops leave capture running; only the stop that empties the controller set
    // reaches the host.
    EXPECT_EQ(capture_stop(*sessions[0]), 1);
    EXPECT_EQ(capture_stop(*sessions[1]), 1);
    EXPECT_EQ(control.count("do_capture_stop"), 0u);
    EXPECT_EQ(capture_stop(*sessions[2]), 1);
    EXPECT_EQ(control.count("do_capture_stop"), 1u);
    EXPECT_EQ(reported_counts(service, 3), (std::vector<int>{2, 1, 0}));
    EXPECT_FALSE(manager.is_connection_enable());

    // A session no longer in control gets 0 back, and the host is not asked a second time.
    EXPECT_EQ(capture_stop(*sessions[2]), 0);
    EXPECT_EQ(control.count("do_capture_stop"), 1u);
}

TEST_F(ControlTest, WithoutSeveralControllersTheSecondStartIsRefused) {
    start(false, false);
    auto first = controller();
    auto second = controller();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(capture_start(*first), 1);
    EXPECT_EQ(capture_start(*second), 0);
    // The refusal sends the second session no kick-out notice, so the first keeps control
    // undisturbed.
    EXPECT_TRUE(second->no_message(0xC5));
    EXPECT_EQ(capture_stop(*second), 0);
    EXPECT_EQ(capture_stop(*first), 1);  // the first was in control all along
    EXPECT_EQ(reported_counts(service, 2), (std::vector<int>{1, 0}));
    // Refused requests from the second session leave no trace among the host's calls.
    EXPECT_EQ(control_calls(), (std::vector<std::string>{"do_capture_start", "do_capture_stop"}));
}

TEST_F(ControlTest, RefusedCaptureStartKeepsTheSessionOut) {
    start(true, false);
    auto session = controller();
    ASSERT_TRUE(session);
    // The host's refusal makes the start return 0 without the session being counted, so the retry
    // below joins as if fresh.
    control.capture_start_result = false;
    EXPECT_EQ(capture_start(*session), 0);
    EXPECT_FALSE(manager.is_connection_enable());
    control.capture_start_result = true;
    EXPECT_EQ(capture_start(*session), 1);
    EXPECT_EQ(reported_counts(service, 1), (std::vector<int>{1}));
}

// A raw connection that never logged in has no session, so both requests answer 0 and nothing
// reaches the host.
TEST_F(ControlTest, ConnectionWithoutSessionCannotTakeControl) {
    start(true, false);
    auto stranger = TestController::connect(TestController::transport_t::raw_tcp, port);
    ASSERT_TRUE(stranger);
    EXPECT_EQ(capture_start(*stranger), 0);
    EXPECT_EQ(capture_stop(*stranger), 0);
    EXPECT_TRUE(control_calls().empty());
}

TEST_F(ControlTest, PreemptionDemotesEveryoneThenStartsCaptureForTheNewcomer) {
    start(false, true);
    uint32_t first_key = 0;
    uint32_t second_key = 0;
    auto first = controller(&first_key);
    auto second = controller(&second_key);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(capture_start(*first), 1);
    // Marks the call log after the first start, so only the takeover's calls are compared.
    const size_t mark = control.calls().size();

    EXPECT_EQ(capture_start(*second), 1);
    // Both the demoted session and the newcomer receive the same 13-byte notice: the newcomer's
    // key, a zero target, 1, and a final byte of 3.
    for (TestController* session : {first.get(), second.get()}) {
        bytes_t notice;
        ASSERT_TRUE(session->wait_message(0xC5, notice));
        ASSERT_EQ(notice.size(), 13u);
        EXPECT_EQ(get_u32(notice, 0), second_key);
        EXPECT_EQ(get_u32(notice, 4), 0u);
        EXPECT_EQ(get_u32(notice, 8), 1u);
        EXPECT_EQ(notice[12], 3);
    }
    // The takeover stops capture for the old controller and starts it again for the newcomer, in
    // that order.
    EXPECT_EQ(control_calls(mark), (std::vector<std::string>{"do_capture_stop", "do_capture_start"}));
    // Counts go 1 for the first, 0 when everyone is demoted, and 1 when the newcomer joins.
    EXPECT_EQ(reported_counts(service, 3), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(capture_stop(*first), 0);
    EXPECT_EQ(capture_stop(*second), 1);
}

struct MalformedCase {
    const char* name;
    uint8_t type;
    bytes_t body;
};

TEST_F(ControlTest, MalformedBodiesCloseTheConnectionUnanswered) {
    // Capture start fails both empty and at 13 bytes, kick-out at 11 bytes (three 32-bit fields
    // need 12), and terminate at 7; the last terminate body declares 9 bytes but only one follows
    // its 8-byte header.
    const std::vector<MalformedCase> cases = {
        {"capture start empty", 0x46, {}},
        {"capture start 13 bytes", 0x46, bytes_t(13, 0)},
        {"capture stop 11 bytes", 0x4B, bytes_t(11, 0)},
        {"data start 13 bytes", 0x49, bytes_t(13, 0)},
        {"data stop empty", 0x4A, {}},
        {"kick-out 11 bytes", 0xC5, bytes_t(11, 0)},
        {"kick-out length beyond the body", 0xC5, kick_request(1, 2, 3, 2)},
        {"kick-out length short of the body", 0xC5, kick_request(1, 2, 0, 1)},
        {"terminate 7 bytes", 0xC8, bytes_t(7, 0)},
        {"terminate length beyond the body", 0xC8, {0, 0, 0, 9, 0, 0, 0, 0, 1}},
    };
    start(true, false);
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, since each malformed request closes its connection.
        auto session = controller();
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->send(c.type, c.body));
        EXPECT_TRUE(session->wait_closed());
        EXPECT_TRUE(session->no_message(c.type, 0));
    }
    // No malformed request reaches the host, even though every session was logged in.
    EXPECT_TRUE(control_calls().empty());
}

TEST_F(ControlTest, CaptureStartBodyIsNotRead) {
    start(true, false);
    auto session = controller();
    ASSERT_TRUE(session);
    bytes_t reply;
    // A 24-byte body of 0x77 is accepted, and the fixed 12-byte reply shows none of it.
    ASSERT_TRUE(session->send(0x46, bytes_t(24, 0x77)));
    ASSERT_TRUE(session->wait_message(0x46, reply));
    EXPECT_EQ(reply, (bytes_t{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(ControlTest, DataStartAndStopEchoTheRecordsAndReachTheHostOnlyFromControl) {
    start(true, false);
    auto first = controller();
    auto second = controller();
    ASSERT_TRUE(first && second);
    const std::vector<stream_switches_t> three = {all_on(), {1, false, true}, {2, true, false}};

    // Outside control the records come back unchanged and the host hears nothing.
    EXPECT_EQ(data_start(*first, three), switch_records(three));  // not in control: echoed, nothing else
    EXPECT_TRUE(control_calls().empty());

    ASSERT_EQ(capture_start(*first), 1);
    EXPECT_EQ(data_start(*first, three), switch_records(three));
    // Alone in control, the data start is passed to the host with all three records.
    EXPECT_EQ(control.data_start_sizes(), (std::vector<size_t>{3}));

    ASSERT_EQ(capture_start(*second), 1);
    // With two sessions in control the stop only changes the first session's switches.
    EXPECT_EQ(data_stop(*first, three), switch_records(three));  // two in control: switches only
    EXPECT_EQ(control.count("do_data_stop"), 0u);
    ASSERT_EQ(capture_stop(*second), 1);
    // Once the first is alone in control again, its data stop reaches the host.
    EXPECT_EQ(data_stop(*first, {all_on()}), switch_records({all_on()}));
    EXPECT_EQ(control.count("do_data_stop"), 1u);
}

// Kick-out by a controller. The victim is in control unless the requester
// is; the result byte and the victim's fate follow the request.
struct KickCase {
    const char* name;
    bool multi;
    bool requester_in_control;
    // Value put in the request's requester field: the requester's own key, zero, or the victim's
    // key.
    enum { OWN_KEY, ZERO_KEY, VICTIM_KEY } key;
    // Value put in the target field: the victim, the requester itself, a key neither session
    // holds, or 0 for everyone.
    enum { VICTIM, SELF, UNKNOWN, EVERYONE } target;
    // Answer the host gives when asked to kick out controllers.
    bool host_allows;
    // Expected last byte of the 13-byte reply.
    uint8_t result;
    bool victim_kicked;
};

// Lets gtest print a case by its name in failure output instead of as raw bytes.
void PrintTo(const KickCase& c, std::ostream* os) { *os << c.name; }

class KickOutTest : public ControlTest, public ::testing::WithParamInterface<KickCase> {};

TEST_P(KickOutTest, ResultAndVictim) {
    const KickCase& c = GetParam();
    start(c.multi, false);
    control.kick_out_result = c.host_allows;
    uint32_t victim_key = 0;
    uint32_t requester_key = 0;
    auto victim = controller(&victim_key);
    auto requester = controller(&requester_key);
    ASSERT_TRUE(victim && requester);
    // Exactly one of the two sessions takes control, chosen by the case.
    ASSERT_EQ(capture_start(c.requester_in_control ? *requester : *victim), 1);

    const uint32_t key = c.key == KickCase::OWN_KEY    ? requester_key
                         : c.key == KickCase::ZERO_KEY ? 0
                                                       : victim_key;
    // UNKNOWN is the two keys' sum plus one, which differs from each key unless the other key is
    // 2^32 - 1.
    const uint32_t target = c.target == KickCase::VICTIM    ? victim_key
                            : c.target == KickCase::SELF    ? requester_key
                            : c.target == KickCase::UNKNOWN ? victim_key + requester_key + 1
                                                            : 0;
    bytes_t reply;
    // Declared length 2 with two trailing bytes, so the body is well formed.
    ASSERT_TRUE(requester->send(0xC5, kick_request(key, target, 2, 2)));
    if (c.target == KickCase::EVERYONE && c.victim_kicked) {
        ASSERT_TRUE(requester->wait_message(0xC5, reply));  // the requester hears the notice before its reply
        EXPECT_EQ(reply.back(), 3);
    }
    ASSERT_TRUE(requester->wait_message(0xC5, reply));
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(get_u32(reply, 0), key);
    EXPECT_EQ(get_u32(reply, 4), target);
    EXPECT_EQ(get_u32(reply, 8), 1u);
    EXPECT_EQ(reply[12], c.result);
    // Only an everyone-target from outside control, with several controllers not allowed, makes
    // the manager ask the host; the host's answer then gives result 1 or 0.
    EXPECT_EQ(control.count("do_kick_out_controllers"),
              c.target == KickCase::EVERYONE && !c.multi && !c.requester_in_control ? 1u : 0u);

    if (c.victim_kicked) {
        bytes_t notice;
        // The victim's notice names the requester, it has lost control (its stop answers 0), and
        // the host was asked to stop capture once.
        ASSERT_TRUE(victim->wait_message(0xC5, notice));
        EXPECT_EQ(get_u32(notice, 0), requester_key);
        EXPECT_EQ(notice[12], 3);
        EXPECT_EQ(capture_stop(*victim), 0);
        EXPECT_EQ(control.count("do_capture_stop"), 1u);
    } else {
        EXPECT_TRUE(victim->no_message(0xC5));
        // Whoever was in control before the request still is, and can still stop capture.
        EXPECT_EQ(capture_stop(c.requester_in_control ? *requester : *victim), 1);
    }
}

// Result 2 when the requester field is not the requester's own key or it targets itself; 1 only
// when the host refuses; otherwise 0. Only a named victim or an everyone-target the host allows
// ends with someone kicked.
INSTANTIATE_TEST_SUITE_P(
    Cases, KickOutTest,
    ::testing::Values(
        KickCase{"requester_key_0", true, false, KickCase::ZERO_KEY, KickCase::VICTIM, true, 2, false},
        KickCase{"someone_elses_key", true, false, KickCase::VICTIM_KEY, KickCase::UNKNOWN, true, 2, false},
        KickCase{"itself", true, false, KickCase::OWN_KEY, KickCase::SELF, true, 2, false},
        KickCase{"unknown_target", true, false, KickCase::OWN_KEY, KickCase::UNKNOWN, true, 0, false},
        KickCase{"named_target", true, false, KickCase::OWN_KEY, KickCase::VICTIM, true, 0, true},
        KickCase{"everyone_while_several_allowed", true, false, KickCase::OWN_KEY, KickCase::EVERYONE, true,
                 0, false},
        KickCase{"everyone_from_control", false, true, KickCase::OWN_KEY, KickCase::EVERYONE, true, 0, false},
        KickCase{"everyone_host_refuses", false, false, KickCase::OWN_KEY, KickCase::EVERYONE, false, 1,
                 false},
        KickCase{"everyone_host_allows", false, false, KickCase::OWN_KEY, KickCase::EVERYONE, true, 0, true}),
    [](const ::testing::TestParamInfo<KickCase>& info) { return std::string(info.param.name); });

struct TerminateCase {
    const char* name;
    access_t access;
    // Whether the session logs in first or only exchanges keys on a raw connection.
    bool login;
    bool host_result;
    // Expected last byte of the reply.
    uint8_t reason;
    bool host_called;
};

void PrintTo(const TerminateCase& c, std::ostream* os) { *os << c.name; }

class TerminateTest : public ControlTest, public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(TerminateTest, Reason) {
    const TerminateCase& c = GetParam();
    start(true, false, c.access);
    control.terminate_result = c.host_result;
    std::unique_ptr<TestController> session =
        c.login ? controller() : TestController::connect(TestController::transport_t::raw_tcp, port);
    ASSERT_TRUE(session);
    if (!c.login) {
        ASSERT_TRUE(session->exchange_key());
    }
    // The credential is the string masked with the session's pending key; the body is its 32-bit
    // length, the access byte, three marker bytes, then the credential.
    const bytes_t credential = TestController::mask("code", session->pending_key());
    bytes_t body;
    put_u32(body, static_cast<uint32_t>(credential.size()));
    body.insert(body.end(), {static_cast<uint8_t>(c.access), 0xA1, 0xA2, 0xA3});
    body.insert(body.end(), credential.begin(), credential.end());
    bytes_t reply;
    ASSERT_TRUE(session->send(0xC8, body));
    ASSERT_TRUE(session->wait_message(0xC8, reply));
    // The reply opens with a 32-bit 1 rather than the credential length, echoes the access byte
    // and markers, and ends with the reason.
    EXPECT_EQ(reply, (bytes_t{0, 0, 0, 1, static_cast<uint8_t>(c.access), 0xA1, 0xA2, 0xA3, c.reason}));
    EXPECT_EQ(control.count("do_terminate_service"), c.host_called ? 1u : 0u);
}

// Reason 0 when the host agrees and 1 when it refuses; with everyone refused, a session without
// login gets 2 and the host is never asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminateTest,
    ::testing::Values(TerminateCase{"session_open_access", access_t::OPEN, true, true, 0, true},
                      TerminateCase{"session_host_refuses", access_t::OPEN, true, false, 1, true},
                      TerminateCase{"no_session_open_access", access_t::OPEN, false, true, 0, true},
                      TerminateCase{"no_session_everyone_refused", access_t::REFUSE_ALL, false, true, 2,
                                    false}),
    [](const ::testing::TestParamInfo<TerminateCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, PreemptedNoticeReachesEverySessionAndDemotesThoseInControl) {
    start(true, false);
    auto watcher = controller();
    auto player = controller();
    ASSERT_TRUE(watcher && player);
    ASSERT_EQ(capture_start(*player), 1);
    // The notice comes from the manager, not from a controller.
    EXPECT_TRUE(manager.send_preempted_notice());
    for (TestController* session : {watcher.get(), player.get()}) {
        bytes_t notice;
        ASSERT_TRUE(session->wait_message(0xC5, notice));
        // Every session gets the same notice, whether or not it was in control: zero keys, 1, then
        // 3.
        EXPECT_EQ(notice, (bytes_t{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3}));
    }
    // The one session in control is demoted, so capture stops once and the connection is disabled.
    EXPECT_EQ(reported_counts(service, 2), (std::vector<int>{1, 0}));
    EXPECT_EQ(control.count("do_capture_stop"), 1u);
    EXPECT_FALSE(manager.is_connection_enable());
}

}  // namespace
