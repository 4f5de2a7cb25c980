#include "test_support/private_pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/wait_limits.h"

namespace {

const char* const PULSEAUDIO = "/usr/bin/pulseaudio";
// Scaled for the build: a busy machine may take long to start it.
const int START_TIMEOUT_MS = scaled_ms(MUST_HAPPEN_MS);
const int STOP_TIMEOUT_MS = 5000;

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

bool accepts(const std::string& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

}  // namespace

PrivatePulseServer::PrivatePulseServer(const std::vector<std::string>& modules) : pid_(-1) {
    if (::access(PULSEAUDIO, X_OK) != 0) {
        error_ = std::string(PULSEAUDIO) + " is not installed (scripts/deps installs it)";
        return;
    }
    const std::string socket = folder_.file("native");
    // No shared memory, so a server killed by a test leaves nothing outside its folder.
    std::vector<std::string> arguments = {
        PULSEAUDIO,
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--system=no",
        "--use-pid-file=no",
        "--disable-shm=yes",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "-L",
        "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    for (const std::string& module : modules) {
        arguments.push_back("-L");
        arguments.push_back(module);
    }
    // Its state, cookie and runtime files stay in the folder; no DISPLAY, so
    // it starts no session bus.
    std::vector<std::string> environment = {"HOME=" + folder_.path(), "XDG_RUNTIME_DIR=" + folder_.path(),
                                            "PULSE_RUNTIME_PATH=" + folder_.file("runtime"),
                                            "PULSE_STATE_PATH=" + folder_.file("state"),
                                            "PATH=/usr/bin:/bin"};
    const std::string log = folder_.file("log");
    // Made before the fork: the child of a process with other threads may
    // not allocate, as another thread may have held the allocator's lock.
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    for (std::string& variable : environment) {
        envp.push_back(&variable[0]);
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that crashes leaves no server behind
        const int null = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(PULSEAUDIO, argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = "cannot start pulseaudio: " + std::string(std::strerror(errno));
        return;
    }
    if (wait_until_listening(socket)) {
        server_ = "unix:" + socket;
    }
}

bool PrivatePulseServer::wait_until_listening(const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (!accepts(socket)) {
        if (exited(pid_)) {
            pid_ = -1;
            error_ = "pulseaudio ended at start: " + this->log();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "pulseaudio did not listen within " + std::to_string(START_TIMEOUT_MS) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

PrivatePulseServer::~PrivatePulseServer() {
    if (pid_ <= 0) {
        return;
    }
    // A test may have stopped it; it ends cleanly when it can, or is killed.
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_TIMEOUT_MS);
    while (!exited(pid_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string PrivatePulseServer::log() const {
    std::ifstream file(folder_.file("log"));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
