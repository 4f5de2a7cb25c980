#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tcp_manager.h"
#include "tcp_service.h"
#include "test_support/wait_limits.h"

namespace TcpTest {

using namespace std::chrono_literals;

struct Event {
    std::string kind;  // "connect", "accept", "recv", "send", "close"
    BoostNet::TcpConnectionPtr conn;
    const void* user;
    unsigned short port;
};

// Records every callback; by default consumes and keeps what it receives,
// or echoes it back when echo is set.
class RecordingService : public BoostNet::TcpServiceBase {
public:
    bool on_connect(BoostNet::TcpConnectionPtr conn, const void* user) override;
    bool on_accept(BoostNet::TcpConnectionPtr conn, unsigned short port) override;
    bool on_recv(BoostNet::TcpConnectionPtr conn) override;
    bool on_send(BoostNet::TcpConnectionPtr conn) override;
    void on_close(BoostNet::TcpConnectionPtr conn) override;

    // Waits until at least n events of the kind were recorded. Limits are
    // scaled for the build.
    bool wait_for(const std::string& kind, size_t n = 1, int timeout_ms = MUST_HAPPEN_MS);
    size_t count(const std::string& kind);
    std::vector<Event> events_of(const std::string& kind);
    std::string received();
    bool wait_received(size_t n, int timeout_ms = MUST_HAPPEN_MS);

    bool accept_result = true;
    bool echo = false;
    // When set, replaces the default receive handling.
    std::function<bool(BoostNet::TcpConnectionPtr)> recv_handler;

private:
    void record(Event event);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::string data;
};

// A plain blocking client socket on 127.0.0.1, closed on destruction.
class Client {
public:
    explicit Client(unsigned short port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd >= 0; }
    unsigned short local_port() const;
    bool send_all(const std::string& bytes);
    // Reads n bytes; stops short when the peer closes or sends nothing for the limit.
    std::string read_exact(size_t n);
    // True when the peer closed the connection within the (scaled) limit.
    bool sees_close(int timeout_ms = MUST_HAPPEN_MS);
    int fd;
};

// A started manager with one plain listener on 127.0.0.1 at any free port.
struct Listening {
    // Starts at once unless start_now is false, which leaves the service to be
    // set up before the I/O thread exists.
    explicit Listening(unsigned long io_threads = 1, bool start_now = true);
    bool start();

    // Waits for the next accepted connection and returns its server side.
    BoostNet::TcpConnectionPtr accept(Client& client);

    RecordingService service;
    BoostNet::TcpManager manager;
    unsigned short port_arg = 0;
    unsigned short port = 0;
    unsigned long threads;
    bool started = false;
    size_t taken = 0;  // accepted connections handed to the test so far
};

// True when a connect to 127.0.0.1:port is refused.
bool refused(unsigned short port);

// A port on 127.0.0.1 that nothing listens on for the life of the process.
unsigned short closed_port();

// Sleeps through a window in which nothing must happen, scaled for the build.
void quiet_for(std::chrono::milliseconds window);

}  // namespace TcpTest
