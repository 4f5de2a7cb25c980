#ifndef PIVREL_LOG_LOG_BASE_H
#define PIVREL_LOG_LOG_BASE_H

#include <cstdarg>
#include <cstdint>
#include <atomic>
#include <string>

#include "filesystem/file.h"
#include "log/log.h"
#include "utility/uncopy.h"

namespace Pivrel {

// One log's file: formats records into lines, drops those below the minimum
// severity, and appends lines with rollover by size and at the change of the
// UTC day into dated archive folders. Writers decide in save_record when a
// line reaches write().
class LogBase : private Uncopy {
public:
    // The UTC day of the year (0 to 365) that decides the daily rollover.
    typedef int (*DaySource)();

    LogBase(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
            unsigned long file_size, bool console);
    virtual ~LogBase();

    void push_record(PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
                     const char* format, va_list args) __attribute__((format(printf, 6, 0)));
    void set_min_level(PIVREL_LOG_LEVEL level);
    void set_console_output_switch(bool console);
    // Appends bytes to the file, then rolls it over when due.
    void write(const char* data, unsigned long length);
    // Replaces the clock of the daily rollover (tests use a fake day).
    void set_day_source(DaySource source);

    static const unsigned long kLineSize = 2048;

protected:
    virtual void save_record(PIVREL_LOG_LEVEL level, const char* line, unsigned long length) = 0;

private:
    bool open_file(bool truncate);
    void roll_over();
    std::string archive_path(const std::string& folder, const std::string& stamp) const;

    std::string directory_;
    std::string name_;
    std::string file_path_;
    File file_;
    std::atomic<int> min_level_;
    int64_t size_;
    int64_t max_size_;
    UnixMutexLocker<true> file_lock_;
    std::atomic<bool> console_;
    int day_;
    bool rollover_pending_;  // an archive rename failed; try again on the next write
    DaySource day_source_;
};

}  // namespace Pivrel

#endif
