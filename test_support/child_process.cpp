/*
 * Runs a program with posix_spawn, with its standard output and error both written into one pipe
 * and the environment of this process plus the changes given. A reader thread appends the pipe's
 * bytes to output_ under mutex_ and wakes grown_, on which wait_output waits for text and
 * wait_exit waits for the end of output after reaping the child. The destructor kills a child that
 * has not ended, then joins the reader.
 */
#include "test_support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace {

// Returns NAME=value entries sorted by name; an empty value in changes removes the variable rather
// than setting it empty.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equal = text.find('=');
        if (equal != std::string::npos) {
            variables[text.substr(0, equal)] = text.substr(equal + 1);
        }
    }
    for (const auto& change : changes) {
        if (change.second.empty()) {
            variables.erase(change.first);
        } else {
            variables[change.first] = change.second;
        }
    }
    std::vector<std::string> result;
    for (const auto& variable : variables) {
        result.push_back(variable.first + "=" + variable.second);
    }
    return result;
}

// The pointers point into texts, which must outlive their use; the final null entry ends the list
// as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(&text[0]);
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment)
    : pid_(-1), status_(-1) {
    int fds[2];
    // Both pipe ends close on exec; the child's copies made by dup2 onto standard output and error
    // stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> argv_texts = arguments;
    std::vector<std::string> env_texts = merged_environment(environment);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // argv[0] is used as the path, with no search of PATH.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed just above, so read returns 0 once the child and anything
    // inheriting its output have closed theirs.
    reader_ = std::thread(&ChildProcess::read_output, this, fds[0]);
}

ChildProcess::~ChildProcess() {
    // A zero timeout makes one check; a child still running is killed and then reaped.
    if (wait_exit(0) < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_exit(MUST_HAPPEN_MS);
    }
    reader_.join();
}

void ChildProcess::read_output(int fd) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(got));
        grown_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    grown_.notify_all();
}

std::string ChildProcess::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

bool ChildProcess::wait_output(const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grown_.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)),
                           [&] { return output_.find(text) != std::string::npos; });
}

// Refused once the child has been reaped, so no signal goes to a pid that may have been reused.
bool ChildProcess::signal(int number) { return pid_ > 0 && status_ < 0 && ::kill(pid_, number) == 0; }

int ChildProcess::wait_exit(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
    while (pid_ > 0 && status_ < 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child ended by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() >= end) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (status_ >= 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits, within the same deadline, until the reader reaches the end of output, so output()
        // then holds everything.
        grown_.wait_until(lock, end, [&] { return ended_; });
    }
    return status_;
}
