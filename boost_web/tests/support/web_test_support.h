#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/loopback.h"
#include "test_support/wait_limits.h"
#include "web_manager.h"

namespace BoostWeb::test {

// Seconds a server node, or a client's connect and handshake, waits for its
// peer: twice the longest wait of a test, so it never ends a step that is only
// slow. Limits in milliseconds below are scaled for the build.
constexpr unsigned long k_peer_timeout_s = 2 * scaled_ms(MUST_HAPPEN_MS) / 1000;

// A service that records every callback as a line of text and lets a test choose the answers.
// WebSocket messages are echoed unless on_recv_hook says otherwise.
class RecordingService : public WebServiceBase {
public:
    using Connection = std::shared_ptr<WebsocketConnectionBase>;

    bool serve_files = false;
    bool accept_result = true;
    bool connect_result = true;
    std::function<void(const HttpConnectionBase&, const HttpRequestBase&, HttpResponseBase&)> request_hook;
    // Returns what on_recv answers; the default drains the queue and echoes every message.
    std::function<bool(const Connection&)> on_recv_hook;

    bool target_is_path(const std::string& target) override;
    bool handle_request(const HttpConnectionBase& connection, const HttpRequestBase& request,
                        HttpResponseBase& response) override;
    void on_error(const char* who, const char* what, int code, const char* message) override;
    bool on_connect(Connection connection, const void* user_data) override;
    bool on_accept(Connection connection, unsigned short port) override;
    bool on_recv(Connection connection) override;
    bool on_send(Connection connection) override;
    void on_error(Connection connection, const char* who, const char* what, int code,
                  const char* message) override;
    void on_close(Connection connection) override;

    void record(const std::string& event);
    std::vector<std::string> events() const;
    size_t count(const std::string& prefix) const;
    // Waits until an event starting with prefix has been recorded `times` times.
    bool wait_for(const std::string& prefix, size_t times = 1, int limit_ms = MUST_HAPPEN_MS) const;
    Connection last_connection() const;
    // Drops the connection kept for the test; a user lets go of connections before exit.
    void forget();
    static void echo(const Connection& connection);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    Connection last_;
};

// A started manager with one node on 127.0.0.1 at a free port.
struct Server {
    RecordingService service;
    WebManager manager;
    unsigned short port = 0;
    std::string root;

    ~Server();
    bool start(unsigned char protocols, unsigned long timeout = k_peer_timeout_s,
               unsigned long long body_limit = 0, const char* certificate = nullptr,
               const char* key = nullptr, const std::string& doc_root = "");
};

using ::free_port;
std::string data_file(const std::string& name);

struct CommandResult {
    int status = -1;
    std::string output;
};
// Runs a shell command and collects its standard output.
CommandResult run_command(const std::string& command);
// Runs the WebSocket peer script under Debian's python3 with the given arguments; its
// waits take this build's limit.
CommandResult run_ws_peer(const std::string& arguments);

// The WebSocket peer script running as a server in a process of its own, ended with the object,
// or with this process however it ends: the server stops at the end of its input, which only this
// process writes.
class PeerServer {
public:
    // Starts "ws_peer.py server PORT MODE" with extra options before them; waits for "ready".
    bool start(unsigned short port, const std::string& mode, const std::string& options = "");
    ~PeerServer();
    // Waits for an output line beginning with prefix and returns it; empty after the limit.
    std::string wait_line(const std::string& prefix, int limit_ms = MUST_HAPPEN_MS);

private:
    int pid_ = -1;
    int fd_ = -1;
    int input_ = -1;
    std::string pending_;
};

// A plain TCP client on 127.0.0.1.
class RawClient {
public:
    // A receive buffer size above 0 is set before connecting, which also stops its growth.
    explicit RawClient(unsigned short port, int receive_buffer = 0);
    ~RawClient();
    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes);
    // Reads until the peer closes or the limit passes.
    std::string read_all(int limit_ms = MUST_HAPPEN_MS);
    // Reads exactly n bytes unless the peer closes or the limit passes.
    std::string read_some(size_t n, int limit_ms = MUST_HAPPEN_MS);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Status code and body of the first response in raw HTTP bytes; status 0 when there is none.
struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;
};
RawResponse parse_response(const std::string& bytes);

// Sends one request and reads the answer until the server closes.
RawResponse raw_request(unsigned short port, const std::string& request);

// Sleeps through a window in which nothing must happen, scaled for the build.
void quiet_for(std::chrono::milliseconds window);

}  // namespace BoostWeb::test
