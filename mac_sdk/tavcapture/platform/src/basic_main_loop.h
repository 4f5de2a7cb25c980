#ifndef TAVCAPTURE_PLATFORM_SRC_BASIC_MAIN_LOOP_H
#define TAVCAPTURE_PLATFORM_SRC_BASIC_MAIN_LOOP_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "thread/mutex.h"

namespace Platform {

// A main loop of our own: a queue of work and a heap of timers served by the
// thread that runs it.
class BasicMainLoop : public MainLoop {
public:
    BasicMainLoop();
    ~BasicMainLoop() override;

    void run() override;
    void stop() override;
    bool is_main_thread() const override;
    bool post(work_t work) override;
    bool post_and_wait(work_t work) override;
    std::shared_ptr<Timer> schedule(duration_t interval, bool repeats, work_t work) override;

private:
    class LoopTimer;
    using clock_t = std::chrono::steady_clock;

    struct entry_t {
        clock_t::time_point due;
        uint64_t sequence;  // keeps timers due together in scheduling order
        std::shared_ptr<LoopTimer> timer;
        bool operator>(const entry_t& other) const {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };

    // Waits for the next timer due or work queued; false once stopping.
    bool next(Pivrel::UniqueLock& lock, entry_t& timer, work_t& work) REQUIRES(mutex_);
    void fire(entry_t entry);
    void push_timer(clock_t::time_point due, std::shared_ptr<LoopTimer> timer) REQUIRES(mutex_);

    // Guards everything below. Never held while work or a timer runs.
    Pivrel::Mutex mutex_;
    std::condition_variable changed_;
    std::deque<work_t> work_ GUARDED_BY(mutex_);
    std::priority_queue<entry_t, std::vector<entry_t>, std::greater<entry_t>> timers_ GUARDED_BY(mutex_);
    uint64_t sequence_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_);
    std::atomic<std::thread::id> main_thread_;
};

}  // namespace Platform

#endif
