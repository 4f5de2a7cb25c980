#ifndef TAVCAPTURE_PLATFORM_SRC_MEMORY_TRIMMER_H
#define TAVCAPTURE_PLATFORM_SRC_MEMORY_TRIMMER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "thread/mutex.h"

namespace Platform {

// Gives the memory that the C library keeps free back to the system once
// the process has had no encoder open for a delay: encoders free many
// megabytes when they close, which would otherwise stay resident while the
// host waits for its next controller. While encoders come and go it does
// nothing, so rebuilds never wait for a trim. Thread-safe.
class MemoryTrimmer {
public:
    static constexpr std::chrono::milliseconds DELAY{250};

    explicit MemoryTrimmer(std::chrono::milliseconds delay = DELAY);
    // Ends the thread; a trim not yet due is dropped.
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    void encoder_opened();
    void encoder_closed();
    // Acts as if the delay since the last open or close had passed, so a
    // trim that is due runs now: tests give a delay no run reaches and
    // decide themselves when it is over.
    void end_delay();
    // How many trims have run.
    unsigned int trims() const;

    // Caps the C library's arenas for the whole process: without a cap each
    // thread that allocates under contention may get an arena of its own,
    // and what encoder threads free stays resident in theirs. Best called
    // before threads start.
    static void cap_arenas();

private:
    void run();

    const std::chrono::milliseconds delay_;
    // Guards the fields below.
    mutable Pivrel::Mutex mutex_;
    std::condition_variable changed_;
    unsigned int open_ GUARDED_BY(mutex_) = 0;
    // Set when the last open encoder closed; cleared by an open or the trim.
    bool due_ GUARDED_BY(mutex_) = false;
    // Counts opens and closes, so a wait can tell that something happened.
    uint64_t changes_ GUARDED_BY(mutex_) = 0;
    // Set by end_delay(); cleared by an open or a close.
    bool delay_ended_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    unsigned int trims_ GUARDED_BY(mutex_) = 0;
    std::thread thread_;
};

}  // namespace Platform

#endif
