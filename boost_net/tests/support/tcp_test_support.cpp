/*
 * Provides the helpers the TCP tests share. RecordingService logs each callback as an Event under
 * its mutex and wakes waiters through a condition variable, so tests block on wait_for or
 * wait_received with limits scaled for the build. Client is a blocking loopback socket, and
 * Listening starts a manager with one plain listener and hands out the accepted connections in the
 * order they were recorded. refused, closed_port and quiet_for cover the checks that something
 * does not happen.
 */
#include "support/tcp_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "test_support/loopback.h"

namespace TcpTest {

bool RecordingService::on_connect(BoostNet::TcpConnectionPtr conn, const void* user) {
    record({"connect", conn, user, 0});
    return true;
}

bool RecordingService::on_accept(BoostNet::TcpConnectionPtr conn, unsigned short port) {
    record({"accept", conn, nullptr, port});
    // A false result makes the manager close the accepted connection.
    return accept_result;
}

bool RecordingService::on_recv(BoostNet::TcpConnectionPtr conn) {
    // The event is recorded after the handler returns, so a wait on "recv" also sees the handler's
    // effects.
    if (recv_handler) {
        bool keep = recv_handler(conn);
        record({"recv", conn, nullptr, 0});
        return keep;
    }
    // Takes and drops every buffered byte, so the next on_recv sees only new data.
    std::string bytes(conn->recv_buffer_data(), conn->recv_buffer_size());
    conn->recv_buffer_drop(bytes.size());
    if (echo) {
        conn->send_buffer_fill(bytes.data(), bytes.size());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // on_recv runs on I/O threads while the test reads received() from its own thread.
        data += bytes;
    }
    record({"recv", conn, nullptr, 0});
    return true;
}

bool RecordingService::on_send(BoostNet::TcpConnectionPtr conn) {
    record({"send", conn, nullptr, 0});
    return true;
}

void RecordingService::on_close(BoostNet::TcpConnectionPtr conn) { record({"close", conn, nullptr, 0}); }

void RecordingService::record(Event event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    // notify_all because waiters with different predicates can share this condition.
    changed.notify_all();
}

bool RecordingService::wait_for(const std::string& kind, size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // Recounts the matching events on each wake; returns false when the scaled limit passes first.
    return changed.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)), [&] {
        size_t seen = 0;
        for (const Event& event : events) {
            seen += event.kind == kind;
        }
        return seen >= n;
    });
}

size_t RecordingService::count(const std::string& kind) { return events_of(kind).size(); }

std::vector<Event> RecordingService::events_of(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Event> found;
    for (const Event& event : events) {
        if (event.kind == kind) {
            found.push_back(event);
        }
    }
    return found;
}

std::string RecordingService::received() {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
}

bool RecordingService::wait_received(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)),
                            [&] { return data.size() >= n; });
}

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Client::Client(unsigned short port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopback(port);
    // When connect fails, fd becomes -1 and connected() reports false; a failed socket() also
    // fails here.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        fd = -1;
    }
}

Client::~Client() {
    if (fd >= 0) {
        ::close(fd);
    }
}

unsigned short Client::local_port() const {
    sockaddr_in address{};
    socklen_t len = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    return ntohs(address.sin_port);
}

bool Client::send_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; partial
        // sends loop until done.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Client::read_exact(size_t n) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // Each wait is bounded by the scaled limit; a timeout or an error returns the bytes read
        // so far.
        if (::poll(&p, 1, scaled_ms(MUST_HAPPEN_MS)) <= 0) {
            break;
        }
        // Asks only for the missing bytes, so anything past n stays in the socket: for n 100000,
        // at most 65536 come first, then 34464.
        ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), n - bytes.size()), 0);
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

bool Client::sees_close(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 100 ms slices, so the deadline is checked often.
        if (::poll(&p, 1, 100) < 0) {
            return false;
        }
        if (p.revents == 0) {
            continue;
        }
        ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        // Zero is an orderly close and a negative result is an error; both count as closed, and
        // received data is discarded.
        if (got <= 0) {
            return true;
        }
    }
    return false;
}

Listening::Listening(unsigned long io_threads, bool start_now) : threads(io_threads) {
    if (start_now) {
        start();
    }
}

bool Listening::start() {
    // port_arg 0 asks for any free port; the bound port is written to port.
    started = manager.init(&service, threads, "127.0.0.1", &port_arg, 1, nullptr, nullptr, &port);
    return started;
}

BoostNet::TcpConnectionPtr Listening::accept(Client& client) {
    // Waits for one more accept than was handed out; taken indexes the next one in recorded order.
    if (!client.connected() || !service.wait_for("accept", taken + 1)) {
        return nullptr;
    }
    return service.events_of("accept")[taken++].conn;
}

bool refused(unsigned short port) {
    Client client(port);
    return !client.connected();
}

unsigned short closed_port() {
    // Reserved for this process and never bound. A port the system handed out
    // and took back could go to another test's listener meanwhile.
    return free_port();
}

// Scaled by SLOWDOWN like the other limits.
void quiet_for(std::chrono::milliseconds window) { std::this_thread::sleep_for(window * SLOWDOWN); }

}  // namespace TcpTest
