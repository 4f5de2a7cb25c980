/*
 * Implements the recording service's callbacks, each appending what it got to the public vectors
 * and counters under one mutex and waking the condition variable that wait_for and wait_frames
 * sleep on; run_peer runs the Python framing peer through popen and returns what it printed.
 */
#include "support/raw_test_support.h"

#include <cstdio>

namespace RawTest {

bool RecordingService::on_connect(Connection connection, const void* user) {
    std::lock_guard<std::mutex> guard(mutex);
    connected.push_back(connection);
    users.push_back(user);
    changed.notify_all();
    return true;
}

bool RecordingService::on_accept(Connection connection, unsigned short port) {
    std::lock_guard<std::mutex> guard(mutex);
    accepted.push_back(connection);
    ports.push_back(port);
    changed.notify_all();
    return accept_result;
}

bool RecordingService::on_recv(Connection connection, const void* data, unsigned int length) {
    // The echo is sent before the mutex is taken, so the lock is never held across a call into the
    // connection.
    std::string payload(static_cast<const char*>(data), length);
    if (echo) {
        connection->send_buffer_fill(payload.data(), payload.size());
    }
    std::lock_guard<std::mutex> guard(mutex);
    frames.push_back(payload);
    changed.notify_all();
    // An unset recv_result accepts every payload.
    return recv_result ? recv_result(payload) : true;
}

bool RecordingService::on_send(Connection) {
    std::lock_guard<std::mutex> guard(mutex);
    ++other_calls;
    return true;
}

void RecordingService::on_error(Connection, const char*, const char*, int, const char*) {
    std::lock_guard<std::mutex> guard(mutex);
    ++other_calls;
}

void RecordingService::on_close(Connection) {
    std::lock_guard<std::mutex> guard(mutex);
    ++closes;
    changed.notify_all();
}

bool RecordingService::wait_for(const std::function<bool()>& done, int timeout_ms) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(scaled_ms(timeout_ms)), done);
}

bool RecordingService::wait_frames(size_t n) {
    const auto limit = std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS));
    std::unique_lock<std::mutex> guard(mutex);
    // The limit restarts whenever the count changes, so waiting for 2400 frames fails only if a
    // whole limit passes with no new frame.
    for (size_t seen = frames.size(); seen < n; seen = frames.size()) {
        if (!changed.wait_for(guard, limit, [&] { return frames.size() != seen; })) {
            return false;
        }
    }
    return true;
}

std::string run_peer(unsigned short port, const std::string& scenario) {
    // The last argument is the scaled limit in whole seconds, rounded down.
    std::string command = std::string(TAVRINE_PYTHON) + " " + TAVRINE_TEST_SOURCE_DIR +
                          "/tests/frame_peer.py " + std::to_string(port) + " " + scenario + " " +
                          std::to_string(scaled_ms(MUST_HAPPEN_MS) / 1000);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "cannot start the peer";
    }
    std::string output;
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, n);
    }
    int status = pclose(pipe);
    if (status != 0) {
        output += "[peer failed]";
    }
    // Trailing newlines are dropped so a peer printing ok and a line break compares equal to ok.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

}  // namespace RawTest
