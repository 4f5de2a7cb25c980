/*
 * A background thread sleeps until the last open encoder closes, then waits out the delay and
 * calls malloc_trim if no open or close came meanwhile. Each open and close bumps changes_, so the
 * wait can see that its quiet was broken and start over; end_delay cuts the wait short.
 */
#include "platform/src/memory_trimmer.h"

#include <malloc.h>
#include <pthread.h>

namespace Platform {

namespace {

// Two arenas keep encoder threads from waiting long on one another, and the
// free memory of a few arenas is quickly trimmed.
const int ARENA_MAX = 2;

}  // namespace

constexpr std::chrono::milliseconds MemoryTrimmer::DELAY;

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds delay)
    : delay_(delay), thread_(&MemoryTrimmer::run, this) {}

MemoryTrimmer::~MemoryTrimmer() {
    {
        Pivrel::MutexLock lock(mutex_);
        // Both waits in run check stopping_, so the thread leaves from either one.
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

void MemoryTrimmer::encoder_opened() {
    Pivrel::MutexLock lock(mutex_);
    ++open_;
    ++changes_;
    delay_ended_ = false;
    due_ = false;
    changed_.notify_all();
}

void MemoryTrimmer::encoder_closed() {
    Pivrel::MutexLock lock(mutex_);
    // A close with no open encoder is ignored, so open_ never wraps below zero.
    if (open_ == 0) {
        return;
    }
    ++changes_;
    delay_ended_ = false;
    due_ = --open_ == 0;
    changed_.notify_all();
}

void MemoryTrimmer::end_delay() {
    Pivrel::MutexLock lock(mutex_);
    delay_ended_ = true;
    changed_.notify_all();
}

unsigned int MemoryTrimmer::trims() const {
    Pivrel::MutexLock lock(mutex_);
    return trims_;
}

void MemoryTrimmer::cap_arenas() { mallopt(M_ARENA_MAX, ARENA_MAX); }

void MemoryTrimmer::run() {
    pthread_setname_np(pthread_self(), "memory trimmer");
    Pivrel::UniqueLock lock(mutex_);
    for (;;) {
        changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return due_ || stopping_; });
        const uint64_t changes = changes_;
        changed_.wait_for(lock.native(), delay_, [&]() REQUIRES(mutex_) {
            return stopping_ || changes_ != changes || delay_ended_;
        });
        if (stopping_) {
            return;
        }
        if (changes_ != changes) {
            continue;  // encoders came or went meanwhile: wait for quiet again
        }
        due_ = false;
        // Trimming without the lock keeps opens and closes on encoder threads from waiting for it.
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        ++trims_;
        changed_.notify_all();
    }
}

}  // namespace Platform
