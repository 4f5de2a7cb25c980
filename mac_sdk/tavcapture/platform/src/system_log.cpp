/*
 * Formats printf-style arguments into a 4096-byte stack buffer and hands the result to write.
 */
#include "platform/system_log.h"

#include <cstdarg>
#include <cstdio>

namespace Platform {

void SystemLog::log(const char* format, ...) {
    char message[4096];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // A negative length is a formatting error, and nothing is written.
    if (length >= 0) {
        write(message);
    }
}

}  // namespace Platform
