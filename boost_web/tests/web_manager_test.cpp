// Starting and stopping the library: argument checks, TLS material, nodes, posting, signals.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/system/system_error.hpp>

#include "support/web_test_support.h"
#include "test_support/eventually.h"

namespace BoostWeb::test {
namespace {

using namespace std::chrono_literals;

// Reads the whole file into a string; a file that cannot be opened yields empty text, because
// nothing is copied from its buffer.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a node on the IPv4 loopback by default, with the given protocols, the shared peer
// timeout, an empty third field and zero for the fifth.
ServiceNode node(unsigned short port, unsigned char protocols, const char* host = "127.0.0.1") {
    return ServiceNode{host, port, "", k_peer_timeout_s, 0, protocols};
}

bool serves_http(unsigned short port) {
    // True only when one GET on the port gets a 200 answer; "Connection: close" asks the server to
    // end the connection after that single reply.
    return raw_request(port, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").status == 200;
}

TEST(WebManagerTest, CallsOutOfOrderDoNothing) {
    RecordingService service;
    WebManager manager;
    manager.exit();
    // Reaching FAIL would fail the test, so this work posted before init must be dropped, and it
    // must not run even after the later successful init.
    manager.post_event([] { FAIL(); });
    auto n = node(free_port(), protocol_http);
    // A null service is refused.
    EXPECT_FALSE(manager.init(nullptr, &n, 1, true, nullptr, nullptr, 1));
    ASSERT_TRUE(manager.init(&service, &n, 1, true, nullptr, nullptr, 1));
    // A second init on a running manager is refused and must leave the first run serving.
    EXPECT_FALSE(manager.init(&service, &n, 1, true, nullptr, nullptr, 1));
    EXPECT_TRUE(serves_http(n.port));
    manager.exit();
    // A second exit must do nothing.
    manager.exit();
    // After exit the node's port must refuse connections.
    EXPECT_FALSE(RawClient(n.port).connected());
    // The same manager and node can be started again after exit.
    EXPECT_TRUE(manager.init(&service, &n, 1, true, nullptr, nullptr, 1));
    EXPECT_TRUE(serves_http(n.port));
    EXPECT_TRUE(service.events().size() >= 2);
}

// The second node gives its host as "localhost" rather than a numeric address, and init throws;
// the first node, though valid, must not be left listening.
TEST(WebManagerTest, BadHostThrowsAndLeavesNothingStarted) {
    RecordingService service;
    WebManager manager;
    ServiceNode nodes[] = {node(free_port(), protocol_http), node(free_port(), protocol_http, "localhost")};
    EXPECT_THROW(manager.init(&service, nodes, 2, true, nullptr, nullptr, 1), boost::system::system_error);
    EXPECT_FALSE(RawClient(nodes[0].port).connected());
    // Starting the first node alone on the same port then succeeds, so the failed init released
    // it.
    EXPECT_TRUE(manager.init(&service, nodes, 1, true, nullptr, nullptr, 1));
}

TEST(WebManagerTest, NodeChecks) {
    const std::string cert = data_file("server.pem"), key = data_file("server.key"),
                      other_key = data_file("other.key");
    // Each case gives two node protocols (a second of 0 means one node), the certificate and key
    // arguments, the result init must return, and a report the service must record once.
    const struct {
        unsigned char first, second;
        const char* certificate;
        const char* key;
        bool result;
        const char* report;
    } cases[] = {
        {protocol_https, 0, nullptr, nullptr, false, "error init protocol 1 no support protocol"},
        {protocol_http, protocol_wss, nullptr, nullptr, false, "error init protocol 1 no support protocol"},
        {15, 0, cert.c_str(), nullptr, true, nullptr},
        {15, 0, "/nonexistent/cert.pem", key.c_str(), false, "error ssl file 1"},
        {15, 0, cert.c_str(), other_key.c_str(), false, "error ssl file 1"},
        {16, 0, nullptr, nullptr, true, nullptr},
    };
    for (const auto& c : cases) {
        RecordingService service;
        WebManager manager;
        ServiceNode nodes[] = {node(free_port(), c.first), node(free_port(), c.second)};
        // Two nodes are passed only when the case has a second protocol, so a 0 never becomes a
        // node.
        EXPECT_EQ(manager.init(&service, nodes, c.second ? 2 : 1, true, c.certificate, c.key, 1), c.result);
        if (c.report) {
            EXPECT_EQ(service.count(c.report), 1u) << c.report;
        }
        // A failed init must leave no port open; protocol value 15 must still answer plain HTTP;
        // protocol value 16 must get status 0 from a plain request rather than an HTTP answer, and
        // report that plain protocol is not supported.
        if (!c.result) {
            EXPECT_FALSE(RawClient(nodes[0].port).connected());
        } else if (c.first == 15) {
            EXPECT_TRUE(serves_http(nodes[0].port));
        } else {
            EXPECT_EQ(raw_request(nodes[0].port, "GET / HTTP/1.1\r\n\r\n").status, 0);
            EXPECT_TRUE(service.wait_for("error detector detect 1 not support plain protocol"));
        }
    }
}

TEST(WebManagerTest, PemTextsServeHttps) {
    RecordingService service;
    WebManager manager;
    auto n = node(free_port(), protocol_https);
    const std::string cert = read_file(data_file("server.pem")), key = read_file(data_file("server.key"));
    // The fourth argument is false here and the certificate and key are passed as PEM text, where
    // the other tests pass true with file paths.
    ASSERT_TRUE(manager.init(&service, &n, 1, false, cert.c_str(), key.c_str(), 1));
    // curl verifies against ca.pem and prints "|" plus the status after the body, so the output
    // "|200" means an empty body with status 200.
    auto result = run_command("curl -s -S --max-time " + std::to_string(k_peer_timeout_s) + " --cacert " +
                              data_file("ca.pem") +
                              " -w '|%{http_code}' https://127.0.0.1:" + std::to_string(n.port) + "/x");
    EXPECT_EQ(result.output, "|200");
    EXPECT_EQ(service.count("handle_request GET /x"), 1u);
}

TEST(WebManagerTest, TakenPortIsReportedAndOtherNodesServe) {
    RecordingService first_service, service;
    WebManager first, manager;
    ServiceNode nodes[] = {node(free_port(), protocol_http), node(free_port(), protocol_http)};
    // The first manager holds node 0's port, so the second manager's bind on it must fail.
    ASSERT_TRUE(first.init(&first_service, &nodes[0], 1, true, nullptr, nullptr, 1));
    // init still returns true when one node cannot bind: the failure is reported as the EADDRINUSE
    // error number and node 1 serves.
    EXPECT_TRUE(manager.init(&service, nodes, 2, true, nullptr, nullptr, 1));
    EXPECT_EQ(service.count("error listener bind " + std::to_string(EADDRINUSE)), 1u);
    EXPECT_TRUE(serves_http(nodes[1].port));
}

TEST(WebManagerTest, PostedWorkRunsOnTheLoop) {
    RecordingService service;
    WebManager manager;
    // No nodes and two loop threads, so the manager runs only posted work.
    ASSERT_TRUE(manager.init(&service, nullptr, 0, true, nullptr, nullptr, 2));
    std::atomic<int> runs{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> other_thread{true};
    for (int i = 0; i < 10; ++i) {
        manager.post_event([&] {
            // Any task run on the posting thread clears the flag, so the final check proves all
            // ten ran on loop threads.
            if (std::this_thread::get_id() == caller)
                other_thread = false;
            ++runs;
        });
    }
    EXPECT_TRUE(eventually([&] { return runs == 10; }));
    // After waiting quietly the count must still be exactly 10, so no task runs twice.
    quiet_for(50ms);
    EXPECT_EQ(runs, 10);
    EXPECT_TRUE(other_thread);
}

TEST(WebManagerTest, ClientOnlyWithoutThreadsRunsNothing) {
    RecordingService service;
    WebManager manager;
    // Zero threads: init succeeds but there is no loop thread to run posted work.
    ASSERT_TRUE(manager.init(&service, nullptr, 0, true, nullptr, nullptr, 0));
    std::atomic<bool> ran{false};
    manager.post_event([&] { ran = true; });
    quiet_for(50ms);
    EXPECT_FALSE(ran);
}

// The loop stops on SIGINT or SIGTERM, and the process still ends by that signal. The
// child waits for it far longer than the loop may take to raise it again.
TEST(WebManagerTest, SignalsStillEndTheProcess) {
    for (int signo : {SIGINT, SIGTERM}) {
        // Each signal is tried in its own forked child, because the signal must end the process
        // that receives it.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RecordingService service;
            WebManager manager;
            auto n = node(free_port(), protocol_http);
            // Exit code 3 separates a failed init from the signal death the parent checks for.
            if (!manager.init(&service, &n, 1, true, nullptr, nullptr, 1))
                ::_exit(3);
            ::kill(::getpid(), signo);
            std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)));
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have been ended by a signal, and by the one it sent itself.
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signo);
        }
    }
}

TEST(WebManagerTest, ExitRestoresDefaultSignalHandling) {
    RecordingService service;
    {
        // Leaving this block destroys the manager after a successful init.
        WebManager manager;
        ASSERT_TRUE(manager.init(&service, nullptr, 0, true, nullptr, nullptr, 1));
    }
    struct sigaction action {};
    ::sigaction(SIGINT, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace BoostWeb::test
