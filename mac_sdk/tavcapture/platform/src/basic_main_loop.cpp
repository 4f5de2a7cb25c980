/*
 * Runs posted work and timers on the thread that calls run. Other threads feed it through a
 * mutex-guarded deque and a min-heap of timers ordered by due time, then by sequence. next hands
 * out a due timer before queued work and otherwise sleeps until something changes or the earliest
 * timer is due; run lets the lock go while each item runs. Repeating timers are pushed back after
 * each firing, and stop empties both queues for good.
 */
#include "platform/src/basic_main_loop.h"

#include <future>

#include "thread/mutex.h"

namespace Platform {

namespace {

// A repeating timer never fires more often than this.
const std::chrono::milliseconds MIN_REPEAT_INTERVAL(1);

}  // namespace

class BasicMainLoop::LoopTimer : public Timer {
public:
    LoopTimer(duration_t interval, bool repeats, work_t work)
        : interval_(interval), repeats_(repeats), work_(std::move(work)), cancelled_(false) {}

    void cancel() override {
        // Inside its own work this thread already holds firing_, so locking it again would
        // deadlock; only the flag is set, and fire reads it when the work returns.
        if (firing_thread_.load() == std::this_thread::get_id()) {
            cancelled_ = true;  // from its own work
            return;
        }
        Pivrel::MutexLock lock(firing_);
        cancelled_ = true;
    }

    bool cancelled() const override { return cancelled_; }

    // Runs the work unless cancelled; true when the timer stays scheduled.
    bool fire() {
        Pivrel::MutexLock lock(firing_);
        if (cancelled_) {
            return false;
        }
        if (!repeats_) {
            // A one-shot timer thus reads as cancelled inside its own call and is never pushed
            // again.
            cancelled_ = true;  // over as its one call starts
        }
        firing_thread_ = std::this_thread::get_id();
        work_();
        firing_thread_ = std::thread::id();
        return !cancelled_;
    }

    duration_t interval() const { return interval_; }

private:
    const duration_t interval_;
    const bool repeats_;
    work_t work_;
    // Held while the work runs, so a cancel from another thread waits for it.
    Pivrel::Mutex firing_;
    std::atomic<std::thread::id> firing_thread_;
    std::atomic<bool> cancelled_;
};

BasicMainLoop::BasicMainLoop() : sequence_(0), stopping_(false) {}

BasicMainLoop::~BasicMainLoop() { stop(); }

void BasicMainLoop::run() {
    // Recorded so that post_and_wait on this thread runs work inline rather than waiting on
    // itself.
    main_thread_ = std::this_thread::get_id();
    Pivrel::UniqueLock lock(mutex_);
    entry_t timer;
    work_t work;
    while (next(lock, timer, work)) {
        // Work may post, schedule or cancel, and each of these takes the lock.
        lock.unlock();
        if (timer.timer) {
            fire(std::move(timer));
            timer = entry_t();
        } else {
            work();
            work = nullptr;
        }
        lock.lock();
    }
    main_thread_ = std::thread::id();
}

bool BasicMainLoop::next(Pivrel::UniqueLock& lock, entry_t& timer, work_t& work) {
    for (;;) {
        if (stopping_) {
            return false;
        }
        const clock_t::time_point now = clock_t::now();
        // Due timers go first, so a steady stream of posts cannot hold them back.
        if (!timers_.empty() && timers_.top().due <= now) {
            timer = timers_.top();
            timers_.pop();
            return true;
        }
        if (!work_.empty()) {
            work = std::move(work_.front());
            work_.pop_front();
            return true;
        }
        if (timers_.empty()) {
            changed_.wait(lock.native());
        } else {
            // A copy: the heap may change while the lock is let go.
            const clock_t::time_point due = timers_.top().due;
            changed_.wait_until(lock.native(), due);
        }
    }
}

void BasicMainLoop::fire(entry_t entry) {
    if (!entry.timer->fire()) {
        return;
    }
    // The next call after now, on the timer's original beat.
    const duration_t interval = entry.timer->interval();
    const clock_t::time_point now = clock_t::now();
    clock_t::time_point due = entry.due + interval;
    if (due <= now) {
        // Missed beats are skipped, not run in a burst: with a 10 ms interval, due at 110 and now
        // 135, this gives 110 + 10 * (2 + 1) = 140.
        due += interval * ((now - due) / interval + 1);
    }
    Pivrel::MutexLock lock(mutex_);
    push_timer(due, std::move(entry.timer));
}

void BasicMainLoop::push_timer(clock_t::time_point due, std::shared_ptr<LoopTimer> timer) {
    // A timer that fired while stop ran is not pushed back, so it ends with the loop.
    if (stopping_) {
        return;
    }
    timers_.push(entry_t{due, sequence_++, std::move(timer)});
    changed_.notify_one();
}

void BasicMainLoop::stop() {
    std::deque<work_t> dropped_work;
    std::priority_queue<entry_t, std::vector<entry_t>, std::greater<entry_t>> dropped_timers;
    {
        Pivrel::MutexLock lock(mutex_);
        stopping_ = true;
        dropped_work.swap(work_);
        dropped_timers.swap(timers_);
        changed_.notify_all();
    }
    // Dropped here, outside the lock: their captures may post again.
}

bool BasicMainLoop::is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

bool BasicMainLoop::post(work_t work) {
    Pivrel::MutexLock lock(mutex_);
    if (stopping_) {
        return false;
    }
    work_.push_back(std::move(work));
    changed_.notify_one();
    return true;
}

bool BasicMainLoop::post_and_wait(work_t work) {
    // Waiting here would never end, since only this thread could run the work.
    if (is_main_thread()) {
        work();
        return true;
    }
    // The promise is broken, and the wait ends, when the loop drops the work.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    if (!post([work = std::move(work), done]() mutable {
            work();
            done->set_value();
        })) {
        return false;
    }
    // Otherwise this reference would keep the promise alive, and a dropped work item could never
    // break it.
    done.reset();
    try {
        ran.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

std::shared_ptr<Timer> BasicMainLoop::schedule(duration_t interval, bool repeats, work_t work) {
    if (interval < duration_t::zero()) {
        interval = duration_t::zero();
    }
    // A zero interval would make fire divide by zero when it catches up the beat; a one-shot timer
    // may still be due at once.
    if (repeats && interval < MIN_REPEAT_INTERVAL) {
        interval = MIN_REPEAT_INTERVAL;
    }
    auto timer = std::make_shared<LoopTimer>(interval, repeats, std::move(work));
    Pivrel::MutexLock lock(mutex_);
    push_timer(clock_t::now() + interval, timer);
    return timer;
}

}  // namespace Platform
