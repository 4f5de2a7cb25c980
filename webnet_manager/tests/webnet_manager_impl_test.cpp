/*
 * Drives WebnetManagerImpl against the fixture's fake capture host, fake local service, log
 * recorder and terminate recorder, checking results mostly by the order of logged texts and by the
 * port registration the fake service receives. Each test gets a fresh manager, sets up
 * webnet_params_t from host_params(mode, port) with changes for its case, and calls init; exit or
 * destruction must then close what init opened. The registry tests move a shared fake clock to
 * make pending deletions expire without waiting. URL parsing is checked as a static function with
 * no manager running.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/control_steps.h"
#include "test_support/eventually.h"
#include "test_support/manager_fixture.h"
#include "webnet_manager_impl.h"

namespace {

// Seconds returned by fake_clock; tests assign or advance it to make time pass. It is atomic so it
// can change while other threads read it.
std::atomic<uint64_t> fake_seconds{1000};

// Handed to the manager through set_clock; the second field is always 0, so only whole steps of
// fake_seconds are visible.
Pivrel::MonotonicTime fake_clock() { return Pivrel::MonotonicTime(fake_seconds.load(), 0); }

class WebnetManagerImplTest : public ManagerFixture {
protected:
    // A new manager per test; tests that need another run reset or replace it.
    std::unique_ptr<WebnetManagerImpl> manager{new WebnetManagerImpl()};
};

TEST_F(WebnetManagerImplTest, ValidationFailsAtTheFirstBrokenRuleWithItsText) {
    struct Case {
        const char* text;
        bool null_service;
        std::function<void(webnet_params_t&)> change;
    };
    // Every validation failure starts with this prefix, so counting prefixed messages shows that
    // only one rule was reported.
    const std::string prefix = "webnet manager init failure while ";
    // Several cases break more than one rule, so each expected text is the first rule checked: the
    // first case has a null service and a websocket on port 0, yet only the service is reported.
    const Case cases[] = {
        {"webnet service is invalid", true,
         [](webnet_params_t& p) {
             p.websocket_enable = true;  // port 0 as well
         }},
        {"tcp port is invalid", false,
         [](webnet_params_t& p) {
             p.websocket_enable = true;
             p.udp_enable = true;  // port 0 as well
         }},
        {"udp port is invalid", false,
         [](webnet_params_t& p) {
             // Turning raw TCP off clears the TCP rule, so the UDP port 0 is the first rule
             // broken.
             p.raw_tcp_type = webnet_params_t::RAW_TCP_NONE;
             p.udp_enable = true;
         }},
        {"both tcp and udp were turn off", false,
         [](webnet_params_t& p) {
             p.raw_tcp_type = webnet_params_t::RAW_TCP_NONE;
             // Online-key access does not count as a transport here: with raw TCP off and UDP left
             // off, validation still reports both as off.
             p.access_type = access_t::ONLINE_KEY;
         }},
        {"parse http online access target failed", false,
         [](webnet_params_t& p) {
             p.access_type = access_t::ONLINE_KEY;
             // The URL has no path, which http_parse_url refuses (see its cases below).
             std::strcpy(p.access_target, "http://127.0.0.1:8080");  // no path
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        webnet_params_t params = host_params(1, 0);
        c.change(params);
        // Only messages after this mark are searched, so one case's log cannot satisfy the next.
        log.mark();
        // A failed init runs exit itself, which is why exit's begin and end texts follow the
        // failure.
        EXPECT_FALSE(manager->init(c.null_service ? nullptr : &host, params));
        EXPECT_TRUE(log.contains_in_order({"webnet manager init begin", prefix + c.text,
                                           "webnet manager init failure", "webnet manager exit begin",
                                           "webnet manager exit end"}));
        size_t failures = 0;
        for (const std::string& message : log.messages()) {
            failures += message.compare(0, prefix.size(), prefix) == 0;
        }
        EXPECT_EQ(failures, 1u);
        // Failing validation stops before any port is reported to the service.
        EXPECT_FALSE(log.contains("notify bind port (0 0)"));
    }
    EXPECT_FALSE(service.accept_link(50));
}

TEST_F(WebnetManagerImplTest, TheCaptureHostsParametersStartOnAFreeLoopbackPort) {
    // Mode 1 with port 0 binds some free port and registers it as the free port, leaving the
    // professional port 0.
    ASSERT_TRUE(manager->init(&host, host_params(1, 0)));
    const local_service::register_capturer_port registered = registration();
    const int port = registered.free_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(registered.professional_port(), 0);
    EXPECT_TRUE(port_accepts(static_cast<unsigned short>(port)));
    EXPECT_TRUE(log.contains_in_order(
        {"webnet manager init begin", "notify bind port (" + std::to_string(port) + " 0)",
         "webnet manager init warning while get printer scripts failed", "webnet manager init success"}));
    // Exit closes the listening port but, as checked below, keeps the service link and terminates
    // nothing.
    manager->exit();
    EXPECT_FALSE(port_accepts(static_cast<unsigned short>(port)));
    EXPECT_TRUE(log.contains_in_order(
        {"webnet manager exit begin", "webnet manager exit while webnet detect handle thread exit end",
         "webnet manager exit while raw tcp manager exit end",
         "webnet manager exit while printer send data handle thread exit end", "webnet manager exit end"}));
    // Stopping leaves the link to the local service in place.
    EXPECT_FALSE(service.wait_closed(100));
    EXPECT_TRUE(terminate.calls().empty());
}

TEST_F(WebnetManagerImplTest, ATakenRawTcpPortFallsBackToAFreePortWhichIsRegistered) {
    // The fake service already listens on this port, so binding it must fail and the manager must
    // pick another.
    const unsigned short taken = service.port();  // the fake service listens there
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        manager.reset(new WebnetManagerImpl());
        ASSERT_TRUE(manager->init(&host, host_params(mode, taken)));
        const local_service::register_capturer_port registered = registration();
        // Mode 1 registers under free_port and mode 2 under professional_port; the unused one
        // stays 0.
        const int bound = mode == 1 ? registered.free_port() : registered.professional_port();
        const int other = mode == 1 ? registered.professional_port() : registered.free_port();
        EXPECT_NE(bound, 0);
        EXPECT_NE(bound, taken);
        EXPECT_EQ(other, 0);
        // Destroying the manager and closing the link leaves the fake service ready to accept the
        // next mode's registration.
        manager.reset();
        service.close_link();
    }
    EXPECT_TRUE(terminate.calls().empty());
}

TEST_F(WebnetManagerImplTest, AnUnknownRawTcpModeBindsNothingAndStartsNoLink) {
    // Mode 3 is neither 1 nor 2: init succeeds but no raw TCP port is bound or registered.
    ASSERT_TRUE(manager->init(&host, host_params(3, 0)));
    EXPECT_FALSE(service.accept_link(200));
    EXPECT_FALSE(log.contains("notify bind port (0 0)"));
    EXPECT_TRUE(log.contains("webnet manager init success"));
}

TEST_F(WebnetManagerImplTest, OnlineKeyAccessServesHttpEvenWithWebsocketOff) {
    webnet_params_t params = host_params(0, 0);
    params.udp_enable = true;
    // UDP is enabled only so that validation passes with raw TCP off.
    params.udp_port = free_port();
    params.access_type = access_t::ONLINE_KEY;
    params.websocket_port = free_port();
    // The target has a path so parsing succeeds; it is not reached during this test.
    std::strcpy(params.access_target, "http://127.0.0.1:9/check");
    ASSERT_TRUE(manager->init(&host, params));
    EXPECT_TRUE(port_accepts(params.websocket_port));
    manager->exit();
    EXPECT_TRUE(log.contains_in_order({"webnet manager exit while websocket manager exit end",
                                       "webnet manager exit while enet manager exit end",
                                       "webnet manager exit while udp recv data handle thread exit end",
                                       "webnet manager exit end"}));
    EXPECT_FALSE(port_accepts(params.websocket_port));
}

TEST_F(WebnetManagerImplTest, ASecondInitStopsTheFirstRunAndReplacesTheLink) {
    // A port kept for this process: between the runs no other socket takes it.
    const unsigned short port = free_port();
    // The second init can only bind the same port if the first run has released it, so equal
    // registrations show the first run was stopped.
    ASSERT_TRUE(manager->init(&host, host_params(1, port)));
    ASSERT_EQ(registration().free_port(), port);
    // The first run's port can only be bound again when that run has stopped.
    ASSERT_TRUE(manager->init(&host, host_params(1, port)));
    EXPECT_EQ(registration().free_port(), port);
    // Replacing the link ourselves is not a loss.
    EXPECT_TRUE(terminate.calls().empty());
    EXPECT_EQ(host.count("do_exit"), 0u);
}

TEST_F(WebnetManagerImplTest, FailedStartStepsStopWhatStartedAndLogTheirText) {
    const unsigned short udp_port = free_port();
    // Hold the UDP port so that the ENet host cannot be created on it.
    WebnetManagerImpl holder;
    webnet_params_t holder_params = host_params(0, 0);
    holder_params.udp_enable = true;
    holder_params.udp_port = udp_port;
    ASSERT_TRUE(holder.init(&host, holder_params));

    // Mode 3 binds no raw TCP, so the ENet step is the one that fails and only the UDP thread has
    // to be stopped.
    webnet_params_t params = host_params(3, 0);
    params.udp_enable = true;
    params.udp_port = udp_port;
    log.mark();
    EXPECT_FALSE(manager->init(&host, params));
    EXPECT_TRUE(log.contains_in_order(
        {"webnet manager init failure while enet manager init on port (" + std::to_string(udp_port) + ")",
         "webnet manager init failure", "webnet manager exit begin",
         "webnet manager exit while udp recv data handle thread exit end", "webnet manager exit end"}));
}

// ---- session registry ------------------------------------------------------

TEST_F(WebnetManagerImplTest, ConnectCloseCyclesDoNotGrowTheHistory) {
    // fake_seconds is shared by all tests, so each test that uses it sets its start.
    fake_seconds = 1000;
    manager->set_clock(&fake_clock);
    ASSERT_TRUE(manager->init(&host, host_params(1, 0)));
    const unsigned short port = static_cast<unsigned short>(registration().free_port());
    auto pending = [this] {
        return manager->read_registry(
            [](const WebnetRegistry& registry) { return registry.pending_deletions(); });
    };
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        auto controller = TestController::connect(TestController::transport_t::raw_tcp, port);
        ASSERT_TRUE(controller);
        ASSERT_NE(controller->login(), 0u);
        controller.reset();
        // The close is handled on the manager's side after reset returns, so poll until the
        // session is pending deletion.
        ASSERT_TRUE(eventually([&] { return pending() == 1; }));
        // After 61 more seconds one timer tick drops the pending entry; fifty cycles ending with
        // an empty history show nothing is kept.
        fake_seconds += 61;
        manager->on_timer(false, 0);
        EXPECT_EQ(pending(), 0u);
    }
    EXPECT_EQ(manager->read_registry([](const WebnetRegistry& registry) { return registry.history_size(); }),
              0u);
}

// get_states returns whether any session is in control and sets changed when that set differs from
// the previous call; logging in alone changes neither.
TEST_F(WebnetManagerImplTest, StatesReportEachChangeOnceAndOnlySessionsInControl) {
    ASSERT_TRUE(manager->init(&host, host_params(1, 0)));
    const unsigned short port = static_cast<unsigned short>(registration().free_port());
    std::map<std::string, webnet_state_t> states;
    bool changed = true;
    EXPECT_FALSE(manager->get_states(states, changed));
    EXPECT_FALSE(changed);

    uint32_t in_control = 0;
    auto controller = logged_in_controller(port, &in_control);
    auto watcher = logged_in_controller(port);
    ASSERT_TRUE(controller && watcher);
    EXPECT_FALSE(manager->get_states(states, changed));  // logging in is no change
    EXPECT_FALSE(changed);

    ASSERT_EQ(capture_start(*controller), 1);
    EXPECT_TRUE(manager->get_states(states, changed));
    EXPECT_TRUE(changed);
    ASSERT_EQ(states.size(), 1u);
    // The key joins the id from login with the transport name, for example 7 gives "7-raw_tcp".
    EXPECT_EQ(states.begin()->first, std::to_string(in_control) + "-raw_tcp");
    EXPECT_NE(states.begin()->second.authenticate_time, 0u);
    EXPECT_TRUE(manager->get_states(states, changed));
    EXPECT_FALSE(changed);

    ASSERT_EQ(capture_stop(*controller), 1);
    // After capture stop the map is emptied and the change is reported exactly once.
    EXPECT_FALSE(manager->get_states(states, changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(states.empty());
}

TEST(HttpParseUrl, SplitsHostPortAndPathAndRefusesIncompleteOrBadAddresses) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        unsigned short port;
        const char* path;
    };
    // The default port is 80 for http and 443 for https; a path is required and the port must be
    // digits in 1 to 65535.
    const Case cases[] = {
        {"http://example.org:8080/check", true, "example.org", 8080, "/check"},
        {"http://example.org/check?x=1", true, "example.org", 80, "/check?x=1"},
        {"https://example.org/check", true, "example.org", 443, "/check"},
        {"example.org:81/a", true, "example.org", 81, "/a"},
        {"http://example.org/a:b", true, "example.org", 80, "/a:b"},  // ":" past the authority
        {"http://example.org:8080", false, "", 0, ""},
        {"http://example.org", false, "", 0, ""},
        {"httpexample.org/check", false, "", 0, ""},
        {"http://example.org:0/a", false, "", 0, ""},
        {"http://example.org:65536/a", false, "", 0, ""},
        {"http://example.org:80x/a", false, "", 0, ""},
        {"http://example.org:/a", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host;
        unsigned short port = 0;
        std::string path;
        ASSERT_EQ(WebnetManagerImpl::http_parse_url(c.url, host, port, path), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(path, c.path);
        }
    }
}

}  // namespace

namespace {

// Bind and session errors are only logged; the two listener accept errors with code 9 each
// terminate, with status -1 and exit handlers run.
TEST_F(WebnetManagerImplTest, OnlyAFailedListenerAcceptEndsTheProcessWithExitHandlers) {
    manager->on_error("listener", "bind", 98, "in use");
    manager->on_error(std::shared_ptr<RawTcpConnectionBase>(), "session", "recv", 1, "");
    EXPECT_TRUE(terminate.calls().empty());
    EXPECT_TRUE(log.contains_in_order({"listener::bind error (98)", "session::recv error (1)"}));

    // A bad descriptor: the listener cannot go on (a lack of descriptors is retried).
    manager->on_error("listener", "accept", 9, "bad file descriptor");
    manager->on_error(std::shared_ptr<BoostWeb::WebsocketConnectionBase>(), "listener", "accept", 9, "");
    ASSERT_EQ(terminate.calls().size(), 2u);
    for (const TerminateRecorder::Call& call : terminate.calls()) {
        EXPECT_EQ(call.status, -1);
        EXPECT_TRUE(call.run_exit_handlers);
    }
}

}  // namespace
