#include "test_support/private_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "test_support/wait_limits.h"

namespace {

const char* const XVFB = "/usr/bin/Xvfb";
// Scaled for the build: a busy machine may take long to start it.
const int START_TIMEOUT_MS = scaled_ms(MUST_HAPPEN_MS);

}  // namespace

PrivateXServer::PrivateXServer(const std::string& screen, const std::vector<std::string>& options)
    : pid_(-1) {
    if (::access(XVFB, X_OK) != 0) {
        error_ = std::string(XVFB) + " is not installed (scripts/deps installs it)";
        return;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error_ = "no pipe for Xvfb";
        return;
    }
    std::vector<std::string> arguments = {XVFB,   "-displayfd", "3",   "-screen", "0",
                                          screen, "-nolisten",  "tcp", "-br",     "-noreset"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // Made before the fork: the child of a process with other threads may
    // not allocate, as another thread may have held the allocator's lock.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes leaves no server behind
        if (ready[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(ready[1], 3);  // dup2 clears close-on-exec
        }
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(XVFB, argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (pid_ > 0 && number.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd wait = {ready[0], POLLIN, 0};
        if (::poll(&wait, 1, 100) > 0) {
            char buffer[16];
            const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;  // Xvfb ended without a display
            }
            number.append(buffer, size_t(got));
        }
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not start";
        return;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
}

PrivateXServer::~PrivateXServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}
