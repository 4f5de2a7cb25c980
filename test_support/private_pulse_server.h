#ifndef TEST_SUPPORT_PRIVATE_PULSE_SERVER_H
#define TEST_SUPPORT_PRIVATE_PULSE_SERVER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

// A PulseAudio sound server of a test's own, in a fresh folder and reachable
// only through the socket there (anonymous access), without the user's
// configuration; stopped on destruction.
class PrivatePulseServer {
public:
    // Each module is one line to load at start: its name, then its arguments.
    explicit PrivatePulseServer(const std::vector<std::string>& modules = {});
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    bool started() const { return !server_.empty(); }
    // The server's address for libpulse, "unix:<socket>"; empty when it did not start.
    const std::string& server() const { return server_; }
    // Why the server did not start.
    const std::string& error() const { return error_; }
    // The server's process, for tests that stop or end it themselves.
    pid_t pid() const { return pid_; }
    // What the server has logged so far.
    std::string log() const;

private:
    bool wait_until_listening(const std::string& socket);

    TempDir folder_;
    pid_t pid_;
    std::string server_;
    std::string error_;
};

#endif
