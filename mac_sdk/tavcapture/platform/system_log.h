#ifndef TAVCAPTURE_PLATFORM_SYSTEM_LOG_H
#define TAVCAPTURE_PLATFORM_SYSTEM_LOG_H

#include <string>

namespace Platform {

// The host's own messages outside the run log. Thread-safe.
class SystemLog {
public:
    virtual ~SystemLog() = default;

    virtual void write(const std::string& message) = 0;
    // printf-style; the message is cut at 4096 bytes.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace Platform

#endif
