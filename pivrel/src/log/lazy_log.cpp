/*
 * Holds the most recent lines in a fixed ring of slots under one lock, and writes them to the file
 * only when a critical or error line arrives or flush is called. Once the ring is full, each new
 * line takes the oldest line's slot.
 */
#include "log/lazy_log.h"

#include <cstring>
#include <new>

namespace Pivrel {

namespace {

typedef Guard<UnixMutexLocker<true> > Lock;

}  // namespace

LazyLog::LazyLog(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
                 unsigned long file_size, unsigned long buffer_count, bool console)
    : LogBase(log_path, name, min_level, file_size, console),
      slots_(NULL),
      capacity_(buffer_count),
      start_(0),
      count_(0),
      record_locker_("record locker of lazy log") {
    if (capacity_ > 0) {
        // With nothrow new, a failed allocation leaves slots_ NULL, and save_record then drops
        // every line.
        slots_ = new (std::nothrow) Slot[capacity_];
    }
}

LazyLog::~LazyLog() { delete[] slots_; }

void LazyLog::save_record(PIVREL_LOG_LEVEL level, const char* line, unsigned long length) {
    Lock guard(record_locker_);
    const bool failure = level == CRI_LEVEL || level == ERR_LEVEL;
    if (capacity_ == 0) {
        // No room to keep anything: a failure's own line is all there is to write.
        if (failure) {
            write(line, length);
        }
        return;
    }
    if (slots_ == NULL) {
        return;
    }
    if (length > kLineSize) {
        length = kLineSize;
    }
    Slot* target;
    if (count_ < capacity_) {
        target = &slots_[(start_ + count_) % capacity_];
        ++count_;
    } else {
        // When the ring is full, the oldest slot is reused and start_ moves on: a ring of 3
        // holding A B C keeps B C D after D.
        target = &slots_[start_];
        start_ = (start_ + 1) % capacity_;
    }
    if (length > 0) {
        std::memcpy(target->line, line, length);
        // A line longer than a slot is cut to kLineSize bytes, and its last kept byte becomes '\n'
        // so the cut line still ends a line.
        target->line[length - 1] = '\n';
    }
    target->length = length;
    if (failure) {
        flush_locked();
    }
}

void LazyLog::flush() {
    Lock guard(record_locker_);
    flush_locked();
}

void LazyLog::flush_locked() {
    for (unsigned long i = 0; i < count_; ++i) {
        const Slot& slot = slots_[(start_ + i) % capacity_];
        write(slot.line, slot.length);
    }
    start_ = 0;
    count_ = 0;
}

}  // namespace Pivrel
