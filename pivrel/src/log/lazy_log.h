#ifndef PIVREL_LOG_LAZY_LOG_H
#define PIVREL_LOG_LAZY_LOG_H

#include "log/log_base.h"

namespace Pivrel {

// Keeps the most recent lines in a ring and writes nothing until a critical
// or error line arrives; then it writes the kept lines, that one last.
class LazyLog : public LogBase {
public:
    LazyLog(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
            unsigned long file_size, unsigned long buffer_count, bool console);
    // Discards the kept lines: only failures cause writes.
    virtual ~LazyLog();

    // Writes the kept lines, oldest first, and empties the ring.
    void flush();

protected:
    virtual void save_record(PIVREL_LOG_LEVEL level, const char* line, unsigned long length);

private:
    struct Slot {
        char line[kLineSize];
        unsigned long length;
    };

    void flush_locked();

    Slot* slots_;
    unsigned long capacity_;
    unsigned long start_;
    unsigned long count_;
    UnixMutexLocker<true> record_locker_;
};

}  // namespace Pivrel

#endif
