// test-labels: tsan
// The HTTP command interface: requests handed to the handler as the listener
// hands them (every command with query, JSON and form bodies, the exact
// replies, the peer check), one round over the real listener on loopback,
// and the listener's error rule.

#include <httplib.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_message_impl.h"
#include "parameters.h"
#include "test_support/control_steps.h"
#include "test_support/manager_fixture.h"
#include "test_support/online_endpoint.h"
#include "test_support/test_controller.h"
#include "test_support/wait_limits.h"
#include "webnet_manager_impl.h"

namespace {

namespace http = boost::beast::http;
using keys_t = std::list<std::string>;

// Expected reply bodies are compared byte for byte, so key order and spacing in these literals
// must match what the handler writes exactly.
const std::string OK = R"({"version":"1.0.0","result":true,"code":1000,"message":"ok"})";
const std::string INVALID =
    R"({"version":"1.0.0","result":false,"code":1001,"message":"invalid command line"})";
const std::string EIGHT =
    R"(["online_key","audio","video","cursor","control","microphone","clip_client_to_server","clip_server_to_client"])";
// The help reply lists the commands in this order: kickout takes only online_key, while control
// and prepare take online_key plus the seven switches, and help takes none.
const std::string HELP = R"({"version":"1.0.0","result":true,"code":1000,"message":"ok","command_line":[)"
                         R"({"command":"client_kickout","parameters":["online_key"]},)"
                         R"({"command":"client_control","parameters":)" +
                         EIGHT + R"(},{"command":"client_prepare","parameters":)" + EIGHT +
                         R"(},{"command":"command_help","parameters":[]}]})";

// Stands in for the listener's connection so a test can choose the peer address that the loopback
// check sees; the host address and both ports are fixed because the handler's checks use only the
// peer IP.
class PeerConnection : public BoostWeb::HttpConnectionBase {
public:
    explicit PeerConnection(const std::string& ip) : ip_(ip) {}
    void get_host_address(std::string& ip, unsigned short& port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    void get_peer_address(std::string& ip, unsigned short& port) const override {
        ip = ip_;
        port = 40000;
    }

private:
    std::string ip_;
};

// The parts of a response that the tests compare: numeric status, the Content-Type header and the
// body.
struct reply_t {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// The seven switches handed to the host as digits, audio first: "1222222".
std::string switch_digits(const bytes_t& bytes) {
    std::string digits;
    for (unsigned char b : bytes) {
        digits += static_cast<char>('0' + b);
    }
    return digits;
}

class CommandLineTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        start(false);
    }
    void TearDown() override {
        manager.exit();
        ManagerFixture::TearDown();
    }
    // Called from SetUp with any_peer false, and again after manager.exit() by the peer test to
    // restart the manager with any_peer allowed; the websocket port is the HTTP command listener
    // used by the loopback round.
    void start(bool any_peer) {
        webnet_params_t params = host_params(1, free_port());
        params.access_type = access_t::ONLINE_KEY;
        params.websocket_port = free_port();
        params.http_command_any_peer = any_peer;
        // Copies at most one byte less than the buffer, leaving room for a terminator.
        endpoint.url().copy(params.access_target, sizeof(params.access_target) - 1);
        web_port = params.websocket_port;
        raw_port = params.raw_tcp_port1;
        ASSERT_TRUE(manager.init(&control, params));
    }

    // Drives the handler directly, as the listener would, with no socket; the peer defaults to
    // IPv4 loopback so commands are carried out unless a test passes another address.
    reply_t request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& peer = "127.0.0.1") {
        http::request<http::string_body> in;
        in.method(http::string_to_verb(method));
        in.target(target);
        in.body() = body;
        http::response<http::string_body> out;
        BoostWeb::HttpRequest<http::string_body, http::fields> request_view(in);
        BoostWeb::HttpResponse<http::string_body, http::fields> response_view(out);
        // handle_request returns true even for invalid commands; the outcome is carried only in
        // the reply body.
        EXPECT_TRUE(manager.handle_request(PeerConnection(peer), request_view, response_view));
        reply_t reply;
        reply.status = out.result_int();
        reply.content_type = std::string(out[http::field::content_type]);
        reply.body = out.body();
        return reply;
    }

    // Counts every host operation the handler reached, so a case can tell whether exactly one call
    // was added.
    size_t host_calls() {
        return control.key_lists("kickout").size() + control.key_lists("control").size() +
               control.key_lists("prepare").size();
    }

    OnlineEndpoint endpoint;
    ControlHost control;
    WebnetManagerImpl manager;
    unsigned short web_port = 0;
    unsigned short raw_port = 0;
};

// Every request, valid or not, gets status 202 and a JSON body. The command is the path, matched
// case-sensitively and without prefixes, although extra leading slashes are tolerated.
TEST_F(CommandLineTest, EveryCommandWithItsReply) {
    struct Case {
        const char* method;
        // Query rules shown by the cases: an unknown parameter or an empty name makes the command
        // invalid; a parameter with no value, or a command with no keys at all, replies ok but
        // calls nothing; a value is split on '|' but not percent-decoded, so "a%7Cb" stays one
        // key; and repeated online_key parameters accumulate.
        std::string target;
        // Body rules: a JSON object must hold an online_key that is a string, a number or an
        // array, since an object there is invalid; unknown JSON members are ignored, and text that
        // is not JSON is invalid. A body that is not JSON is read as form fields merged with the
        // query, a blank body leaves the query alone, and a GET body is never read.
        std::string body;
        std::string reply;
        const char* call;  // the host operation reached: "kickout", "control", "prepare" or none
        // JSON scalars become keys as text (1 gives "1", null gives ""); strings inside an array
        // are not split on '|', but a lone string is. An array holding a nested array yields no
        // host call at all.
        keys_t keys;
        std::string switches;  // for "control" and "prepare"
    };
    // Only the exact words true and false set a switch, and anything else leaves it unchanged. For
    // example, "audio=true&video=0" gives 1222222; on the prepare case, "control=True" stays 2
    // while clip_server_to_client=false gives 0, so the result is 2222220. In JSON, the string
    // "false" counts, so cursor becomes 0 in 2102222, and "audio":1 leaves every switch at 2.
    const Case cases[] = {
        {"GET", "/command_help", "", HELP, nullptr, {}, ""},
        {"GET", "/command_help?x=1", "", INVALID, nullptr, {}, ""},
        {"GET", "/client_kickout", "", OK, nullptr, {}, ""},
        {"GET", "/client_kickout?online_key=a|b", "", OK, "kickout", {"a", "b"}, ""},
        {"GET", "/client_kickout", "", OK, nullptr, {}, ""},  // the pooled command was cleared
        {"GET", "/client_kickout?online_key=a%7Cb", "", OK, "kickout", {"a%7Cb"}, ""},
        {"GET", "/client_kickout?online_key=a&online_key=b", "", OK, "kickout", {"a", "b"}, ""},
        {"GET", "/client_kickout?online_key", "", OK, nullptr, {}, ""},
        {"GET", "//client_kickout?online_key=z", "", OK, "kickout", {"z"}, ""},
        {"GET", "/Client_Kickout", "", INVALID, nullptr, {}, ""},
        {"GET", "/api/client_kickout", "", INVALID, nullptr, {}, ""},
        {"GET", "/", "", INVALID, nullptr, {}, ""},
        {"GET", "/client_kickout?online_key=a&=b", "", INVALID, nullptr, {}, ""},
        {"GET", "/client_control?online_key=k&audio=true&video=0", "", OK, "control", {"k"}, "1222222"},
        {"GET", "/client_control?online_key=k&volume=1", "", INVALID, nullptr, {}, ""},
        {"GET", "/client_control?=1", "", INVALID, nullptr, {}, ""},
        {"GET",
         "/client_prepare?online_key=p&clip_server_to_client=false&control=True",
         "",
         OK,
         "prepare",
         {"p"},
         "2222220"},
        {"POST",
         "/client_control",
         R"({"online_key":["k1","k2"],"audio":false})",
         OK,
         "control",
         {"k1", "k2"},
         "0222222"},
        {"POST", "/client_control", R"({"online_key":{"k":1}})", INVALID, nullptr, {}, ""},
        {"POST",
         "/client_control",
         R"({"online_key":"k1|k2","audio":1})",
         OK,
         "control",
         {"k1", "k2"},
         "2222222"},
        {"POST",
         "/client_prepare",
         R"( {"online_key":["p"],"video":true,"cursor":"false","x":{}} )",
         OK,
         "prepare",
         {"p"},
         "2102222"},
        {"POST",
         "/client_kickout",
         R"({"online_key":[1,true,null,"s|t"]})",
         OK,
         "kickout",
         {"1", "true", "", "s|t"},
         ""},
        {"POST", "/client_kickout", R"({"online_key":12.5})", OK, "kickout", {"12.5"}, ""},
        {"POST", "/client_kickout", R"({"online_key":[["x"],"y"]})", OK, nullptr, {}, ""},
        {"POST", "/client_kickout", "{not json}", INVALID, nullptr, {}, ""},
        {"POST", "/client_kickout", "online_key=k", OK, "kickout", {"k"}, ""},
        {"POST", "/client_control?online_key=k", "audio=true", OK, "control", {"k"}, "1222222"},
        {"POST", "/client_kickout?online_key=w", " \t\r\n ", OK, "kickout", {"w"}, ""},
        {"GET", "/client_kickout?online_key=q", "online_key=r", OK, "kickout", {"q"}, ""},  // GET body unread
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        // Counts are taken before each request because the fake host's lists keep growing across
        // cases.
        const size_t before = host_calls();
        const size_t switches_before = control.payloads("switches").size();
        const reply_t reply = request(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 202u);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.body, c.reply);
        // ASSERT rather than EXPECT, because the checks below read the newest list entry, which
        // would belong to an earlier case if no call was made.
        ASSERT_EQ(host_calls(), before + (c.call != nullptr ? 1 : 0));
        if (c.call == nullptr) {
            continue;
        }
        EXPECT_EQ(control.key_lists(c.call).back(), c.keys);
        if (!c.switches.empty()) {
            ASSERT_EQ(control.payloads("switches").size(), switches_before + 1);
            EXPECT_EQ(switch_digits(control.payloads("switches").back()), c.switches);
        }
    }
}

TEST_F(CommandLineTest, ParameterValuesStayOutOfTheLog) {
    EXPECT_EQ(request("GET", "/client_kickout?online_key=secret1").body, OK);
    // The target here has '&' and no '?'; the log line below shows the logged path stops at the
    // '&' as it does at a '?'.
    EXPECT_EQ(request("POST", "/client_control&online_key=secret2").body, OK);
    EXPECT_TRUE(log.contains("recv http request: {GET: /client_kickout}"));
    EXPECT_TRUE(log.contains("recv http request: {POST: /client_control}"));
    // No part of either key value may reach the log.
    EXPECT_FALSE(log.contains("secret"));
}

TEST_F(CommandLineTest, CommandsAreCarriedOutOnlyForLoopbackPeersUnlessAnyPeerIsAllowed) {
    struct Case {
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
        {"192.0.2.7", false}, {"128.0.0.1", false},  {"10.0.0.1", false}, {"::ffff:10.0.0.1", false},
        {"fe80::1", false},   {"", false},
    };
    for (bool any_peer : {false, true}) {
        if (any_peer) {
            // The manager is shut down before it is restarted with any peer allowed, so the second
            // pass runs on a fresh init.
            manager.exit();
            start(true);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.peer) + (any_peer ? " (any peer allowed)" : ""));
            const size_t before = host_calls();
            const reply_t reply = request("GET", "/client_kickout?online_key=x", "", c.peer);
            // A refused peer still gets 202 with the invalid-command body; it only skips the host
            // call.
            const bool carried_out = any_peer || c.allowed;
            EXPECT_EQ(reply.status, 202u);
            EXPECT_EQ(reply.body, carried_out ? OK : INVALID);
            EXPECT_EQ(host_calls(), before + (carried_out ? 1 : 0));
        }
    }
    // A refusal names the peer address in the log.
    EXPECT_TRUE(log.contains("recv http request failure while peer (192.0.2.7) is not loopback"));
}

// Four threads each send 50 requests, alternating help and kickout by (i + t) parity, so exactly
// 25 kickouts per thread reach the host, 100 in all.
TEST_F(CommandLineTest, ConcurrentRequestsEachGetTheirOwnCommand) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &wrong] {
            for (int i = 0; i < 50; ++i) {
                const bool help = (i + t) % 2 == 0;
                const reply_t reply = request(
                    "GET", help ? "/command_help" : "/client_kickout?online_key=k" + std::to_string(t));
                if (reply.body != (help ? HELP : OK)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Each thread kicks out only its own key, so a list with more than one key would mean
    // parameters from another request leaked in.
    for (const keys_t& keys : control.key_lists("kickout")) {
        EXPECT_EQ(keys.size(), 1u);  // no values leaked from another request
    }
    EXPECT_EQ(control.key_lists("kickout").size(), 100u);
}

// One real HTTP round on loopback, with a logged-in raw-TCP session holding the key "alpha" while
// the kickout names "alpha" and "beta".
TEST_F(CommandLineTest, TheListenerServesCommandsOverHttpOnLoopback) {
    endpoint.answer(200, R"({"control":true,"video":true})");
    ASSERT_EQ(registration().free_port(), raw_port);
    auto alpha = logged_in_controller(raw_port, nullptr, "alpha");
    ASSERT_TRUE(alpha);

    httplib::Client client("127.0.0.1", web_port);
    // The replies come at once; only a missing one may take the long limit.
    const int limit_ms = scaled_ms(MUST_HAPPEN_MS);
    // Limits are set in whole seconds, so any sub-second part of limit_ms is dropped.
    client.set_read_timeout(limit_ms / 1000, 0);
    client.set_write_timeout(limit_ms / 1000, 0);
    auto help = client.Get("/command_help");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 202);
    EXPECT_EQ(help->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(help->body, HELP);

    auto kickout = client.Post("/client_kickout", R"({"online_key":["alpha","beta"]})", "application/json");
    ASSERT_TRUE(kickout);
    EXPECT_EQ(kickout->status, 202);
    EXPECT_EQ(kickout->body, OK);
    bytes_t notice;
    EXPECT_TRUE(alpha->wait_message(0xC5, notice));  // the session holding "alpha" is kicked out
    // The key held by a live session is handled by the manager itself; only the unmatched key
    // "beta" is passed on to the host.
    EXPECT_EQ(control.key_lists("kickout"), (std::vector<keys_t>{{"beta"}}));
}

// Only an accept failing with EBADF or EINVAL ends the process, with status -1 and exit handlers
// run. Every other error is logged as "who::what error (code)" with the numeric code, for example
// EMFILE as 24.
TEST_F(CommandLineTest, ListenerErrorsEndTheProcessOnlyWhenTheListenerCannotGoOn) {
    struct Case {
        const char* who;
        const char* what;
        int code;
        bool ends;
        const char* logged;
    };
    const Case cases[] = {
        {"listener", "accept", EMFILE, false, "listener::accept error (24)"},
        {"listener", "accept", ENFILE, false, "listener::accept error (23)"},
        {"listener", "accept", ENOMEM, false, "listener::accept error (12)"},
        {"listener", "accept", ENOBUFS, false, "listener::accept error (105)"},
        {"listener", "accept", ECONNABORTED, false, "listener::accept error (103)"},
        {"listener", "accept", EBADF, true, nullptr},
        {"listener", "accept", EINVAL, true, nullptr},
        {"listener", "bind", EADDRINUSE, false, "listener::bind error (98)"},
        {"http", "recv", 1, false, "http::recv error (1)"},
    };
    size_t endings = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.who) + "::" + c.what + " " + std::to_string(c.code));
        manager.on_error(c.who, c.what, c.code, "message");
        endings += c.ends ? 1 : 0;
        // ASSERT keeps the back() calls below from reading an empty list.
        ASSERT_EQ(terminate.calls().size(), endings);
        if (c.ends) {
            EXPECT_EQ(terminate.calls().back().status, -1);
            EXPECT_TRUE(terminate.calls().back().run_exit_handlers);
        } else {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST(ParametersTest, ValuesSplitTrimAndFallBackToTheDefault) {
    Parameters parameter("online_key");
    // set_value splits on '|', trims spaces and drops empty pieces, so " a | | b|" gives a and b.
    parameter.set_value(" a | | b|");
    EXPECT_EQ(parameter.get_all_values(), (keys_t{"a", "b"}));
    parameter.set_value("c");  // values accumulate
    EXPECT_EQ(parameter.get_all_values(), (keys_t{"a", "b", "c"}));
    parameter.clear();
    EXPECT_EQ(parameter.get_first_value(), "");
    // When every piece is empty, the parameter holds a single empty value rather than none; adding
    // an empty list behaves the same way.
    parameter.set_value(" | ");
    EXPECT_EQ(parameter.get_all_values(), (keys_t{""}));
    parameter.clear();
    keys_t none;
    parameter.add_value(none);
    EXPECT_EQ(parameter.get_all_values(), (keys_t{""}));

    struct Case {
        const char* text;
        bool reads;
        bool value;
    };
    // A boolean reads only from exactly "true" or "false" after leading spaces are trimmed, so
    // "True", "1", "0" and "" all fail to read.
    const Case cases[] = {{"true", true, true},   {"false", true, false}, {" true", true, true},
                          {"True", false, false}, {"1", false, false},    {"0", false, false},
                          {"", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        parameter.clear();
        parameter.add_value(c.text);
        // Starting from the opposite value shows that a successful read really wrote the result.
        bool value = !c.value;
        EXPECT_EQ(parameter.get_first_value(value), c.reads);
        if (c.reads) {
            EXPECT_EQ(value, c.value);
        }
    }
    // With no values at all, the boolean read fails.
    parameter.clear();
    bool untouched = true;
    EXPECT_FALSE(parameter.get_first_value(untouched));
}

}  // namespace
