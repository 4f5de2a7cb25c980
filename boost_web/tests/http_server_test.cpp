// HTTP serving over real sockets: raw requests, curl and pipelining.
// test-labels: tsan
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/web_test_support.h"
#include "test_support/temp_dir.h"

namespace BoostWeb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char k_index[] = "<html>index</html>";
// /big answers with this many bytes followed by "end", so a test can find where that answer
// finishes.
const size_t k_big_body = 6 * 1024 * 1024;

std::string get(const std::string& target, const std::string& extra = "") {
    // The extra headers go before the blank line that ends the head; Connection: close makes the
    // server end the stream after answering.
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root and what lies beside it, in a folder of this test's own.
        root_ = folder_.file("root");
        fs::create_directory(root_);
        std::ofstream(root_ + "/index.html") << k_index;
        std::ofstream(root_ + "/style.css") << "body{}";
        fs::create_directory(root_ + "/sub");
        std::ofstream(root_ + "/sub/index.html") << "sub";
        std::ofstream(folder_.file("outside.txt")) << "secret";
        // escape.txt points outside the root, while alias.html is a relative link to a file inside
        // it.
        fs::create_symlink(folder_.file("outside.txt"), root_ + "/escape.txt");
        fs::create_symlink("index.html", root_ + "/alias.html");
        // A sibling whose name begins with the root's name is outside it all the same.
        fs::create_directory(root_ + "x");
        std::ofstream(root_ + "x/secret.txt") << "secret";
        fs::create_directory_symlink(root_ + "x", root_ + "/sibling");
        // Only /api, /big and /nocontent are changed by this hook; any other target keeps the
        // response the server prepared.
        server_.service.request_hook = [](const HttpConnectionBase&, const HttpRequestBase& request,
                                          HttpResponseBase& response) {
            if (request.get_target() == "/api") {
                response.set_field_content_type("application/json");
                response.set_body("{\"ok\":true}");
            } else if (request.get_target() == "/big") {
                response.set_body(std::string(k_big_body, 'x') + "end");
            } else if (request.get_target() == "/nocontent") {
                response.set_result(http_result_t::no_content);
                response.set_body("dropped");
            }
        };
    }
    void TearDown() override { server_.manager.exit(); }

    std::string curl(const std::string& arguments) {
        // The -w format appends the status and the content type after bars, so one string compares
        // body, status and type together; --max-time bounds a server that hangs.
        return run_command("curl -s -S --max-time " + std::to_string(k_peer_timeout_s) + " " + arguments +
                           " -w '|%{http_code}|%{content_type}'")
            .output;
    }
    std::string url(const std::string& target) {
        // Single quotes keep the shell from reading the ? in targets such as /index.html?x=1.
        return "'http://127.0.0.1:" + std::to_string(server_.port) + target + "'";
    }

    TempDir folder_;
    std::string root_;
    Server server_;
};

TEST_F(HttpServerTest, IllegalTargetsAndMethodsAnswer400WithoutTheService) {
    ASSERT_TRUE(server_.start(protocol_http | protocol_ws));
    const struct {
        std::string request;
        std::string body;
    } cases[] = {
        {get("/a/.."), "Illegal request-target '/a/..'"},
        {get("/a/../b"), "Illegal request-target '/a/../b'"},
        {get("/a\\..\\b"), "Illegal request-target '/a\\..\\b'"},
        {get("a/b"), "Illegal request-target 'a/b'"},
        {get("*"), "Illegal request-target '*'"},
        {get("http://h/x"), "Illegal request-target 'http://h/x'"},
        {get("/<i>/.."), "Illegal request-target '/&lt;i&gt;/..'"},
        {"OPTIONS /api HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "Unsupported HTTP-method 'OPTIONS'"},
        {"TRACE /api HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "Unsupported HTTP-method 'TRACE'"},
    };
    // Every refusal is a 400 with an HTML body quoting the target, and markup in it is escaped, as
    // the <i> case shows.
    for (const auto& c : cases) {
        auto response = raw_request(server_.port, c.request);
        EXPECT_EQ(response.status, 400) << c.request;
        EXPECT_EQ(response.body, c.body);
        EXPECT_NE(response.head.find("Content-Type: text/html"), std::string::npos);
    }
    // None of these requests reached the service's request handler.
    EXPECT_EQ(server_.service.count("handle_request"), 0u);
    // Three dots, or two dots followed by more, are ordinary segment names.
    EXPECT_EQ(raw_request(server_.port, get("/a/.../b")).status, 200);
    EXPECT_EQ(raw_request(server_.port, get("/a/..b")).status, 200);
}

TEST_F(HttpServerTest, StaticFilesStayInsideTheRoot) {
    server_.service.serve_files = true;
    ASSERT_TRUE(server_.start(protocol_http, k_peer_timeout_s, 0, nullptr, nullptr, root_));
    const struct {
        std::string target;
        std::string expected;
    } cases[] = {
        {"/", std::string(k_index) + "|200|text/html"},
        {"/style.css", "body{}|200|text/css"},
        {"/alias.html", std::string(k_index) + "|200|text/html"},
        {"/sub/", "sub|200|text/html"},
        {"/missing.txt", "The resource '/missing.txt' was not found|404|text/html"},
        {"/index.html?x=1", "The resource '/index.html?x=1' was not found|404|text/html"},
        {"/escape.txt", "The resource '/escape.txt' was not found|404|text/html"},
        {"/sibling/secret.txt", "The resource '/sibling/secret.txt' was not found|404|text/html"},
        {"/sub", "The resource '/sub' was not found|404|text/html"},
        {"/index.html/x", "The resource '/index.html/x' was not found|404|text/html"},
    };
    // The cases show the following: a link inside the root is followed, and a link leading out of
    // it is not. A directory beside the root whose name starts with the root's name also stays
    // out. A query string is not stripped, /sub needs its trailing slash, and a file cannot be
    // used as a directory.
    for (const auto& c : cases) {
        EXPECT_EQ(curl(url(c.target)), c.expected) << c.target;
    }
}

TEST_F(HttpServerTest, StaticFileMethods) {
    server_.service.serve_files = true;
    ASSERT_TRUE(server_.start(protocol_http, k_peer_timeout_s, 0, nullptr, nullptr, root_));
    auto head = raw_request(server_.port, "HEAD / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // sizeof counts the terminating NUL, hence the minus one: HEAD announces the file's length and
    // sends no body.
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(sizeof(k_index) - 1)), std::string::npos);
    EXPECT_EQ(head.body, "");
    const char post[] = "POST %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    char request[200];
    std::snprintf(request, sizeof(request), post, "/index.html");
    auto existing = raw_request(server_.port, request);
    // POST is refused with 400 on an existing file, while a missing file still gives 404.
    EXPECT_EQ(existing.status, 400);
    EXPECT_EQ(existing.body, "Unsupported HTTP-method 'POST' while request file");
    std::snprintf(request, sizeof(request), post, "/missing");
    EXPECT_EQ(raw_request(server_.port, request).status, 404);
}

// An answer to HEAD ends at its headers, whoever built it: the next answer on the connection
// must begin right after them.
TEST_F(HttpServerTest, HeadAnswersEndAtTheirHeaders) {
    server_.service.serve_files = true;
    ASSERT_TRUE(server_.start(protocol_http, k_peer_timeout_s, 0, nullptr, nullptr, root_));
    // This second server has the same hook but does not serve files, so a response built by the
    // service is checked too.
    Server service_only;
    service_only.service.request_hook = server_.service.request_hook;
    ASSERT_TRUE(service_only.start(protocol_http));
    const struct {
        unsigned short port;
        std::string target;
        int status;
        std::string get_body;  // what GET would carry, announced by Content-Length
    } cases[] = {
        {server_.port, "/missing.txt", 404, "The resource '/missing.txt' was not found"},
        {server_.port, "/a/..", 400, "Illegal request-target '/a/..'"},
        {server_.port, "/index.html", 200, k_index},
        {service_only.port, "/api", 200, "{\"ok\":true}"},
    };
    for (const auto& c : cases) {
        RawClient client(c.port);
        // HEAD and then GET go down one connection; the GET carries Connection: close, so read_all
        // ends with it.
        client.send("HEAD " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n" + get("/style.css"));
        auto head = parse_response(client.read_all());
        EXPECT_EQ(head.status, c.status) << c.target;
        EXPECT_NE(head.head.find("Content-Length: " + std::to_string(c.get_body.size()) + "\r\n"),
                  std::string::npos)
            << head.head;
        // If any body had followed the HEAD answer's headers, this remainder would not start with
        // a status line.
        auto next = parse_response(head.body);
        EXPECT_EQ(next.status, 200) << c.target << ": " << head.body;
        // The service-only server leaves /style.css to the hook, which does not touch it, so the
        // body is empty.
        EXPECT_EQ(next.body, c.port == server_.port ? "body{}" : "") << c.target;
    }
}

TEST_F(HttpServerTest, EmptyRootServesNothing) {
    server_.service.serve_files = true;
    ASSERT_TRUE(server_.start(protocol_http, k_peer_timeout_s, 0, nullptr, nullptr, ""));
    // With an empty root, neither an absolute system path nor / is served.
    EXPECT_EQ(raw_request(server_.port, get("/etc/hostname")).status, 404);
    EXPECT_EQ(raw_request(server_.port, get("/")).status, 404);
}

TEST_F(HttpServerTest, ServiceCompletesThePreparedResponse) {
    ASSERT_TRUE(server_.start(protocol_http | protocol_ws));
    auto api = raw_request(server_.port, get("/api"));
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(api.body, "{\"ok\":true}");
    EXPECT_NE(api.head.find("Server: boost web server 1.0 by quelt\r\n"), std::string::npos);
    EXPECT_NE(api.head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_NE(api.head.find("Content-Type: application/json\r\n"), std::string::npos);
    // The hook's content type replaced the default text/html instead of being added beside it.
    EXPECT_EQ(api.head.find("text/html"), std::string::npos);

    auto untouched = raw_request(server_.port, get("/other"));
    EXPECT_EQ(untouched.status, 200);
    EXPECT_NE(untouched.head.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(untouched.head.find("Content-Type: text/html\r\n"), std::string::npos);

    // A body on a status that may not have one is dropped, and the connection stays usable.
    RawClient client(server_.port);
    client.send("GET /nocontent HTTP/1.1\r\nHost: t\r\n\r\n" + get("/api"));
    auto both = client.read_all();
    // Only the first 12 characters are compared, which is enough for the version and the status.
    EXPECT_EQ(both.compare(0, 12, "HTTP/1.1 204"), 0) << both;
    EXPECT_EQ(both.find("dropped"), std::string::npos);
    EXPECT_NE(both.find("{\"ok\":true}"), std::string::npos);

    // HTTP/1.0 without keep-alive: an HTTP/1.1 answer, then the server closes, long before the
    // node's time limit would end the connection.
    auto start = std::chrono::steady_clock::now();
    auto old = raw_request(server_.port, "GET /api HTTP/1.0\r\n\r\n");
    // The answer must come well within half the node's time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(k_peer_timeout_s / 2));
    EXPECT_EQ(old.head.compare(0, 12, "HTTP/1.1 200"), 0);
}

TEST_F(HttpServerTest, ServiceSeesBothEndPoints) {
    std::string host, peer;
    unsigned short host_port = 0, peer_port = 0;
    server_.service.request_hook = [&](const HttpConnectionBase& connection, const HttpRequestBase&,
                                       HttpResponseBase&) {
        connection.get_host_address(host, host_port);
        connection.get_peer_address(peer, peer_port);
    };
    ASSERT_TRUE(server_.start(protocol_http));
    RawClient client(server_.port);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    client.send(get("/"));
    EXPECT_EQ(parse_response(client.read_all()).status, 200);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(host_port, server_.port);
    EXPECT_EQ(peer, "127.0.0.1");
    // sin_port is in network byte order, hence ntohs.
    EXPECT_EQ(peer_port, ntohs(local.sin_port));
}

TEST_F(HttpServerTest, OversizeRequestsCloseWithoutAnswer) {
    ASSERT_TRUE(server_.start(protocol_http));
    // The first request has a 9000-byte header; the second announces a body one byte over 1048576,
    // which is 1 MiB.
    const std::string cases[] = {
        get("/", "X-Big: " + std::string(9000, 'a') + "\r\n"),
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n",
    };
    size_t reports = 0;
    for (const auto& request : cases) {
        EXPECT_EQ(raw_request(server_.port, request).status, 0);
        // reports grows by one per case, so each wait expects one more recv error than the case
        // before.
        EXPECT_TRUE(server_.service.wait_for("error http recv", ++reports));
    }
    EXPECT_EQ(server_.service.count("handle_request"), 0u);
    // Exactly at the limit is still served.
    auto at_limit = raw_request(server_.port,
                                "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                "Content-Length: 1048576\r\n\r\n" +
                                    std::string(1048576, 'b'));
    // A body of exactly 1048576 bytes is accepted.
    EXPECT_EQ(at_limit.status, 200);
}

TEST_F(HttpServerTest, NodeBodyLimit) {
    // The third argument of 16 sets the node's body limit, so 16 bytes are served and 17 are
    // refused.
    ASSERT_TRUE(server_.start(protocol_http, k_peer_timeout_s, 16));
    const char request[] = "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s";
    char buffer[200];
    std::snprintf(buffer, sizeof(buffer), request, 16, "0123456789abcdef");
    EXPECT_EQ(raw_request(server_.port, buffer).status, 200);
    std::snprintf(buffer, sizeof(buffer), request, 17, "0123456789abcdefg");
    EXPECT_EQ(raw_request(server_.port, buffer).status, 0);
    EXPECT_TRUE(server_.service.wait_for("error http recv"));
}

// Reads one response whose body has the given size; returns its whole size or 0.
size_t read_one_response(RawClient& client, size_t body_size) {
    // The first read of up to 200 bytes is expected to hold the whole head.
    auto first = client.read_some(200);
    auto head_end = first.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return 0;
    // Example: a head ending at offset 100 with a 6 MiB body gives whole = 104 + 6291456 bytes.
    size_t whole = head_end + 4 + body_size;
    // The remainder is read in one call, and the total must match exactly, or 0 is returned.
    return client.read_some(whole - first.size()).size() + first.size() == whole ? whole : 0;
}

// Twenty pipelined requests whose big answers the client does not read: eight are handled,
// then one more for each answer the client takes.
TEST_F(HttpServerTest, PipeliningPausesAtEightQueuedResponses) {
    const size_t body_size = 6 * 1024 * 1024;
    server_.service.request_hook = [&](const HttpConnectionBase&, const HttpRequestBase&,
                                       HttpResponseBase& response) {
        response.set_body(std::string(body_size, 'x'));
    };
    ASSERT_TRUE(server_.start(protocol_http));
    RawClient client(server_.port, 64 * 1024);
    std::string requests;
    for (int i = 0; i < 20; ++i)
        requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    client.send(requests);

    ASSERT_TRUE(server_.service.wait_for("handle_request", 8));
    // The wait proves eight requests were handled, and the quiet spell shows that a ninth did not
    // follow.
    quiet_for(300ms);
    EXPECT_EQ(server_.service.count("handle_request"), 8u);

    // Taking one whole answer frees one slot, so exactly one more request gets handled.
    const size_t response_size = read_one_response(client, body_size);
    ASSERT_GT(response_size, body_size);
    EXPECT_TRUE(server_.service.wait_for("handle_request", 9));
    quiet_for(200ms);
    EXPECT_EQ(server_.service.count("handle_request"), 9u);

    EXPECT_EQ(client.read_some(response_size).size(), response_size);
    EXPECT_TRUE(server_.service.wait_for("handle_request", 10));
    auto events = server_.service.events();
    // The targets start at 0, so the tenth request handled is /9.
    EXPECT_EQ(events.back(), "handle_request GET /9");
}

// An upgrade pipelined behind an ordinary request waits until that answer is written.
TEST_F(HttpServerTest, PipelinedUpgradeFollowsTheEarlierAnswer) {
    ASSERT_TRUE(server_.start(protocol_http | protocol_ws));
    RawClient client(server_.port, 64 * 1024);
    client.send(
        "GET /big HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_TRUE(server_.service.wait_for("handle_request GET /big"));
    quiet_for(100ms);
    // While the /big answer is still unread, the upgrade behind it must not be accepted.
    EXPECT_EQ(server_.service.count("accept"), 0u);
    // This reads k_big_body bytes, less than the whole /big answer, which also has its head and
    // "end"; that is enough for the accept to follow.
    auto bytes = client.read_some(k_big_body);
    ASSERT_TRUE(server_.service.wait_for("accept"));
    // The rest of the answer, then the 101 up to the end of its header, while bytes come.
    for (std::string more = "-";
         !more.empty() && bytes.find("\r\n\r\n", bytes.find("HTTP/1.1 101")) == std::string::npos;) {
        more = client.read_some(1);
        bytes += more;
    }
    EXPECT_EQ(bytes.rfind("HTTP/1.1 200", 0), 0u);
    auto end = bytes.find("end");
    auto second = bytes.find("HTTP/1.1 101");
    EXPECT_NE(end, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    // The "end" of the /big body must arrive before the 101 answer.
    EXPECT_LT(end, second);
    server_.service.forget();
}

// True when the peer has ended its stream cleanly: no reset, and no data still to come.
bool at_end_of_stream(int fd) {
    char byte;
    // With MSG_DONTWAIT, recv returns 1 for more data and -1 when nothing has arrived yet or on a
    // reset; only an orderly end gives 0.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A client that half-closes right after its request still reads the whole answer, then the end
// of the stream. The file goes out in chunks of a few KiB, and the end of the client's stream
// arrives between them in most rounds.
TEST_F(HttpServerTest, HalfClosedClientGetsItsWholeAnswer) {
    const std::string page(64 * 1024, 'p');
    std::ofstream(root_ + "/page.html") << page;
    server_.service.serve_files = true;
    ASSERT_TRUE(server_.start(protocol_http, k_peer_timeout_s, 0, nullptr, nullptr, root_));
    int complete = 0;
    const int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        RawClient client(server_.port);
        client.send("GET /page.html HTTP/1.1\r\nHost: t\r\n\r\n");
        ::shutdown(client.fd(), SHUT_WR);
        auto response = parse_response(client.read_all());
        if (response.status == 200 && response.body == page && at_end_of_stream(client.fd()))
            ++complete;
    }
    // Every round must finish cleanly, and the server must report no error in any of them.
    EXPECT_EQ(complete, rounds);
    EXPECT_EQ(server_.service.count("error"), 0u);
}

TEST_F(HttpServerTest, ProtocolMaskRefusals) {
    const struct {
        unsigned char protocols;
        std::string request;
        std::string report;
    } cases[] = {
        {protocol_ws, get("/"), "error http recv 1 not support http protocol"},
        {protocol_http,
         "GET / HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "error http recv 1 not support ws protocol"},
    };
    for (const auto& c : cases) {
        Server server;
        ASSERT_TRUE(server.start(c.protocols));
        // Refused at once, not left to the node's time limit.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(raw_request(server.port, c.request).status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(k_peer_timeout_s / 2));
        EXPECT_TRUE(server.service.wait_for(c.report)) << c.report;
    }
}

TEST_F(HttpServerTest, TlsAndPlainAreRefusedWhereTheNodeLacksThem) {
    ASSERT_TRUE(server_.start(protocol_http | protocol_ws));
    // -k skips certificate checks; the request only needs to reach the plain node with a TLS
    // handshake.
    run_command("curl -s -k --max-time " + std::to_string(k_peer_timeout_s) +
                " https://127.0.0.1:" + std::to_string(server_.port) + "/");
    EXPECT_TRUE(server_.service.wait_for("error detector detect 1 not support ssl protocol"));

    Server tls;
    ASSERT_TRUE(tls.start(protocol_https | protocol_wss, k_peer_timeout_s, 0, data_file("server.pem").c_str(),
                          data_file("server.key").c_str()));
    // Plain HTTP sent to a TLS-only node gets no answer at all.
    EXPECT_EQ(raw_request(tls.port, get("/")).status, 0);
    EXPECT_TRUE(tls.service.wait_for("error detector detect 1 not support plain protocol"));
}

// The node's limit is short, to keep the test quick, yet far longer than the
// moment between a client's connect and its request, which a test cannot bound.
TEST_F(HttpServerTest, TimeLimits) {
    // The time limit is 2 * SLOWDOWN seconds.
    ASSERT_TRUE(server_.start(protocol_http, 2 * SLOWDOWN));
    {
        RawClient silent(server_.port);
        // A client that sends nothing is ended by the protocol detector's time limit, with nothing
        // read back.
        EXPECT_EQ(silent.read_all(), "");
    }
    EXPECT_TRUE(server_.service.wait_for("error detector detect"));
    {
        RawClient idle(server_.port);
        // No Connection: close here, so the connection stays open after the answer until the time
        // limit ends it while waiting for the next request.
        idle.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(parse_response(idle.read_all()).status, 200);
    }
    EXPECT_TRUE(server_.service.wait_for("error http recv"));
    { RawClient closing(server_.port); }
    EXPECT_TRUE(server_.service.wait_for("error detector detect", 2));
}

}  // namespace
}  // namespace BoostWeb::test
