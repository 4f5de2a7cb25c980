/*
 * Test helpers around the web manager. RecordingService turns every server callback into a line of
 * text in a mutex-guarded list, and tests block on its condition variable until lines with a given
 * prefix appear often enough. Server picks a free port, starts a WebManager with one node on it,
 * and lets go of the kept connection before exiting the manager. PeerServer runs the WebSocket
 * peer script in a child process joined by two pipes and reads its output line by line. RawClient,
 * parse_response and raw_request do plain blocking TCP with poll deadlines.
 */
#include "web_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

namespace BoostWeb::test {

bool RecordingService::target_is_path(const std::string& target) {
    record("target_is_path " + target);
    // The test sets whether a target counts as a file path.
    return serve_files;
}

bool RecordingService::handle_request(const HttpConnectionBase& connection, const HttpRequestBase& request,
                                      HttpResponseBase& response) {
    record("handle_request " + request.get_method_string() + " " + request.get_target());
    if (request_hook)
        request_hook(connection, request, response);
    // The answer is false whatever the hook did to the response.
    return false;
}

void RecordingService::on_error(const char* who, const char* what, int code, const char* message) {
    record(std::string("error ") + who + " " + what + " " + std::to_string(code) + " " + message);
}

bool RecordingService::on_connect(Connection connection, const void* user_data) {
    std::ostringstream event;
    // The user data pointer is printed as an address; a null connection is written as "empty".
    event << "connect " << (connection ? "ok " : "empty ") << user_data;
    // Only a non-null connection replaces the kept one.
    if (connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = connection;
    }
    record(event.str());
    return connect_result;
}

bool RecordingService::on_accept(Connection connection, unsigned short port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored as given, even when null.
        last_ = connection;
    }
    record("accept " + std::to_string(port));
    return accept_result;
}

bool RecordingService::on_recv(Connection connection) {
    record("recv");
    if (on_recv_hook)
        return on_recv_hook(connection);
    // Without a hook, every queued message is echoed and true is returned.
    echo(connection);
    return true;
}

void RecordingService::echo(const Connection& connection) {
    // Each queued message is copied to the send buffer with its text or binary flag, then dropped,
    // until none is left.
    while (connection->recv_buffer_has_data()) {
        connection->send_buffer_fill(connection->recv_buffer_data_is_text(), connection->recv_buffer_data(),
                                     connection->recv_buffer_size());
        connection->recv_buffer_drop();
    }
}

bool RecordingService::on_send(Connection) {
    record("send");
    return true;
}

void RecordingService::on_error(Connection, const char* who, const char* what, int code,
                                const char* message) {
    record(std::string("ws_error ") + who + " " + what + " " + std::to_string(code) + " " + message);
}

void RecordingService::on_close(Connection) { record("close"); }

void RecordingService::record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    // Notified under the lock so that every waiting wait_for counts again.
    changed_.notify_all();
}

std::vector<std::string> RecordingService::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the caller reads it without holding the lock.
    return events_;
}

// The caller must hold mutex_. An event shorter than the prefix never matches, and an empty prefix
// matches every event.
static size_t count_locked(const std::vector<std::string>& events, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : events) {
        if (e.compare(0, prefix.size(), prefix) == 0)
            ++n;
    }
    return n;
}

size_t RecordingService::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(events_, prefix);
}

bool RecordingService::wait_for(const std::string& prefix, size_t times, int limit_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form rechecks after each wake-up and returns false if the scaled limit passes
    // before the count reaches times.
    return changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(limit_ms)),
                             [&] { return count_locked(events_, prefix) >= times; });
}

RecordingService::Connection RecordingService::last_connection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

void RecordingService::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.reset();
}

Server::~Server() {
    // The kept connection is released before the manager exits.
    service.forget();
    manager.exit();
}

bool Server::start(unsigned char protocols, unsigned long timeout, unsigned long long body_limit,
                   const char* certificate, const char* key, const std::string& doc_root) {
    port = free_port();
    root = doc_root;
    // root.c_str() points into the member, which lives as long as the Server.
    ServiceNode node{"127.0.0.1", port, root.c_str(), timeout, body_limit, protocols};
    return manager.init(&service, &node, 1, true, certificate, key, 2);
}

std::string data_file(const std::string& name) {
    return std::string(TAVRINE_TEST_SOURCE_DIR) + "/tests/data/" + name;
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed popen leaves status -1 and empty output.
    if (pipe == nullptr)
        return result;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        result.output.append(chunk, n);
    int status = ::pclose(pipe);
    // A child ended by a signal also gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// The peer's own limit for each wait, in seconds.
std::string peer_limit_option() { return "--limit=" + std::to_string(scaled_ms(MUST_HAPPEN_MS) / 1000); }

// Ends a peer whose own limits failed to, long after any test would have.
const char k_safety_net_s[] = "900";

}  // namespace

CommandResult run_ws_peer(const std::string& arguments) {
    // The outer timeout ends the peer after 900 seconds; the limit option truncates to whole
    // seconds, so a scaled limit of 1500 ms gives --limit=1.
    return run_command(std::string("timeout ") + k_safety_net_s + " " + TAVRINE_PYTHON + " " +
                       TAVRINE_TEST_SOURCE_DIR + "/tests/ws_peer.py " + peer_limit_option() + " " +
                       arguments);
}

bool PeerServer::start(unsigned short port, const std::string& mode, const std::string& options) {
    int pipe_fds[2];
    int input_fds[2];
    // Both pipes are close-on-exec; only the copies made on descriptors 0 and 1 reach the child.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    // If the second pipe fails, the first is closed before giving up.
    if (::pipe2(input_fds, O_CLOEXEC) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    const std::string script = std::string(TAVRINE_TEST_SOURCE_DIR) + "/tests/ws_peer.py";
    std::vector<std::string> words = {"timeout", k_safety_net_s, TAVRINE_PYTHON, script, peer_limit_option()};
    std::istringstream extra(options);
    // Options are split on white space, with no quoting.
    for (std::string word; extra >> word;)
        words.push_back(word);
    // The positional words come after all options.
    for (const std::string& word : {std::string("server"), std::to_string(port), mode}) {
        words.push_back(word);
    }
    std::vector<char*> argv;
    // argv points into words, which must outlive the spawn call.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes to the output pipe and reads the input pipe as its standard input.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
    pid_t pid = -1;
    // The result is an error number, zero on success; "timeout" is looked up on PATH.
    int failed = ::posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ::close(input_fds[0]);
    // Kept even when spawning failed, so the destructor closes them.
    fd_ = pipe_fds[0];
    input_ = input_fds[1];
    if (failed)
        return false;
    // Set only on success, so the destructor never signals or waits on -1.
    pid_ = pid;
    // Start succeeds only when a line beginning with "ready" arrives in time.
    return !wait_line("ready").empty();
}

PeerServer::~PeerServer() {
    // Closing the input first gives the peer the end of its input; then it is signalled and
    // reaped.
    if (input_ >= 0)
        ::close(input_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

std::string PeerServer::wait_line(const std::string& prefix, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(limit_ms));
    for (;;) {
        size_t start = 0;
        // When a line matches, it and every line before it are removed from pending_; without a
        // match all complete lines stay and are scanned again after the next read, as does an
        // unfinished last line.
        for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = pending_.substr(start, end - start);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                pending_.erase(0, end + 1);
                return line;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Empty when the deadline has passed or poll times out or fails.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return "";
        char chunk[4096];
        ssize_t n = ::read(fd_, chunk, sizeof(chunk));
        // End of file or a read error also ends the wait with an empty line.
        if (n <= 0)
            return "";
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

RawClient::RawClient(unsigned short port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, as the buffer size must be.
    if (receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, so connected() is false.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

void RawClient::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // Stops silently on an error; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

std::string RawClient::read_some(size_t wanted, int limit_ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(limit_ms));
    char chunk[65536];
    while (out.size() < wanted) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        // Asking for at most the bytes still wanted keeps the result from going past wanted.
        ssize_t n = ::recv(fd_, chunk, std::min(sizeof(chunk), wanted - out.size()), 0);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

// The largest size_t as the wanted count means only a close, an error or the deadline ends the
// read.
std::string RawClient::read_all(int limit_ms) { return read_some(static_cast<size_t>(-1), limit_ms); }

RawResponse parse_response(const std::string& bytes) {
    RawResponse response;
    auto end = bytes.find("\r\n\r\n");
    // Without a status line or the blank line ending the head, status stays 0.
    if (bytes.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return response;
    // The code starts after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200. The head keeps the last
    // header's CRLF, and the body takes everything after the blank line, including any later
    // response.
    response.status = std::atoi(bytes.c_str() + 9);
    response.head = bytes.substr(0, end + 2);
    response.body = bytes.substr(end + 4);
    return response;
}

RawResponse raw_request(unsigned short port, const std::string& request) {
    RawClient client(port);
    client.send(request);
    return parse_response(client.read_all());
}

// The window is multiplied by SLOWDOWN for slower builds.
void quiet_for(std::chrono::milliseconds window) { std::this_thread::sleep_for(window * SLOWDOWN); }

}  // namespace BoostWeb::test
