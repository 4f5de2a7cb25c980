#ifndef TAVCAPTURE_PLATFORM_SRC_STDERR_SYSTEM_LOG_H
#define TAVCAPTURE_PLATFORM_SRC_STDERR_SYSTEM_LOG_H

#include <deque>
#include <mutex>

#include "platform/system_log.h"
#include "platform/simulation.h"
#include "thread/mutex.h"

namespace Platform {

// Writes each message as one line on standard error, after the local time,
// the program's name, its process id and the thread's id, and keeps the
// latest ones for SystemLogHistory.
class StderrSystemLog : public SystemLog, public SystemLogHistory {
public:
    static const size_t HISTORY_SIZE = 4096;

    void write(const std::string& message) override;
    std::vector<std::string> messages() const override;

private:
    // Guards history_; also keeps the lines of concurrent writers whole.
    mutable Pivrel::Mutex mutex_;
    std::deque<std::string> history_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
