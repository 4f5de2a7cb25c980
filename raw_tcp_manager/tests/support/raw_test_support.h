#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raw_tcp_manager.h"
#include "raw_tcp_service.h"
#include "test_support/wait_limits.h"

namespace RawTest {

using namespace std::chrono_literals;
using Connection = std::shared_ptr<RawTcpConnectionBase>;

// Records every framed callback and the payloads; echoes frames when asked.
class RecordingService : public RawTcpServiceBase {
public:
    bool on_connect(Connection connection, const void* user) override;
    bool on_accept(Connection connection, unsigned short port) override;
    bool on_recv(Connection connection, const void* data, unsigned int length) override;
    bool on_send(Connection connection) override;
    void on_error(Connection connection, const char*, const char*, int, const char*) override;
    void on_close(Connection connection) override;

    // Waits until done holds, for at most the limit scaled for the build.
    bool wait_for(const std::function<bool()>& done, int timeout_ms = MUST_HAPPEN_MS);
    bool wait_closes(size_t n) {
        return wait_for([&] { return closes >= n; });
    }
    // Waits until n frames have come; fails only when none came for the limit.
    bool wait_frames(size_t n);

    // Read these under lock(), or after the transport has stopped.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex); }
    std::vector<std::string> frames;
    std::vector<Connection> accepted;
    std::vector<Connection> connected;  // null for failed attempts
    std::vector<const void*> users;
    std::vector<unsigned short> ports;
    size_t closes = 0;
    size_t other_calls = 0;  // on_send and on_error, which never come

    bool echo = false;
    bool accept_result = true;
    // Result of on_recv for a payload; true when unset.
    std::function<bool(const std::string&)> recv_result;

private:
    std::mutex mutex;
    std::condition_variable changed;
};

// A started transport listening on 127.0.0.1 at any free port.
struct Listening {
    Listening() { started = manager.init(&service, "127.0.0.1", 0, port); }

    RecordingService service;
    RawTcpManager manager;
    unsigned short port = 0;
    bool started = false;
};

// Runs the framing peer for a scenario against the port; returns its output.
std::string run_peer(unsigned short port, const std::string& scenario);

}  // namespace RawTest
