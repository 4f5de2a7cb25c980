/*
 * Writes each message to standard error as one line prefixed with the local time, program name,
 * process id and thread id, and keeps the bare messages in a deque capped at HISTORY_SIZE that
 * messages() copies out under the same lock.
 */
#include "platform/src/stderr_system_log.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace Platform {

namespace {

// "2024-05-01 10:00:00.123"
std::string local_time_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second; 5123 ms since the epoch gives 123.
    const long milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[64];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    // Appends right after the 19 characters strftime wrote, well inside the 64-byte buffer.
    std::snprintf(text + length, sizeof(text) - length, ".%03ld", milliseconds);
    return text;
}

}  // namespace

void StderrSystemLog::write(const std::string& message) {
    const std::string time = local_time_text();
    Pivrel::MutexLock lock(mutex_);
    std::fprintf(stderr, "%s %s[%d:%ld] %s\n", time.c_str(), program_invocation_short_name,
                 static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), message.c_str());
    std::fflush(stderr);
    // Once the deque passes HISTORY_SIZE the oldest entry is dropped, so at most 4096 messages are
    // kept, without the line prefix.
    history_.push_back(message);
    if (history_.size() > HISTORY_SIZE) {
        history_.pop_front();
    }
}

std::vector<std::string> StderrSystemLog::messages() const {
    Pivrel::MutexLock lock(mutex_);
    return std::vector<std::string>(history_.begin(), history_.end());
}

}  // namespace Platform
