/*
 * Gives tests a main loop driven from the test thread. Posted work runs at once unless the loop is
 * stopped. Each ManualTimer carries its own due time, set by schedule to now_ plus its interval.
 * fire_timers runs every live timer regardless of time, while advance runs them in due order up to
 * the new clock. Both run work on the calling thread, then drop cancelled timers from timers_.
 */
#include "support/manual_main_loop.h"

#include <algorithm>

class ManualMainLoop::ManualTimer : public Platform::Timer {
public:
    ManualTimer(duration_t interval, bool repeats, work_t work, duration_t due)
        : interval(interval), repeats(repeats), work(std::move(work)), due(due) {}
    void cancel() override { cancelled_ = true; }
    bool cancelled() const override { return cancelled_; }

    const duration_t interval;
    const bool repeats;
    const work_t work;
    // When it runs next on the loop's clock.
    duration_t due;

private:
    bool cancelled_ = false;
};

bool ManualMainLoop::post(work_t work) {
    if (stopped_) {
        // After stop, posted work is refused with false and never runs.
        return false;
    }
    work();
    return true;
}

bool ManualMainLoop::post_and_wait(work_t work) { return post(std::move(work)); }

std::shared_ptr<Platform::Timer> ManualMainLoop::schedule(duration_t interval, bool repeats, work_t work) {
    auto timer = std::make_shared<ManualTimer>(interval, repeats, std::move(work), now_ + interval);
    // After stop the timer is still handed back, but it is never kept, so it never fires.
    if (!stopped_) {
        timers_.push_back(timer);
    }
    return timer;
}

void ManualMainLoop::fire_timers() {
    // Iterates over a copy, so timers that the work schedules are not run until the next call, and
    // push_back cannot invalidate the loop.
    const std::vector<std::shared_ptr<ManualTimer>> due = timers_;
    for (const std::shared_ptr<ManualTimer>& timer : due) {
        if (!timer->cancelled()) {
            if (!timer->repeats) {
                timer->cancel();  // over as its one call starts, as on the real loop
            }
            timer->work();
        }
    }
    timers_.erase(
        std::remove_if(timers_.begin(), timers_.end(),
                       [](const std::shared_ptr<ManualTimer>& timer) { return timer->cancelled(); }),
        timers_.end());
}

void ManualMainLoop::advance(duration_t elapsed) {
    const duration_t end = now_ + elapsed;
    for (;;) {
        // The earliest timer due by the end; the first scheduled among equals.
        std::shared_ptr<ManualTimer> next;
        for (const std::shared_ptr<ManualTimer>& timer : timers_) {
            // Strict < keeps the first-scheduled timer among equal due times, because timers_ is
            // in scheduling order.
            if (!timer->cancelled() && timer->due <= end && (!next || timer->due < next->due)) {
                next = timer;
            }
        }
        if (!next) {
            break;
        }
        // The clock stands at the timer's own time while it runs, so timers it schedules count
        // from there.
        now_ = next->due;
        if (next->repeats) {
            // Example: interval 10, advance(25) from 0 runs the timer at 10 and 20 and leaves it
            // due at 30. The floor of 1 stops a zero interval from rerunning forever at one
            // instant.
            next->due += std::max(next->interval, duration_t(1));
        } else {
            next->cancel();  // over as its one call starts, as on the real loop
        }
        // The outer loop rescans after each call, so a timer this work schedules also runs in this
        // advance if it falls due by end.
        next->work();
    }
    // The clock ends at end even when the last timer ran earlier.
    now_ = end;
    timers_.erase(
        std::remove_if(timers_.begin(), timers_.end(),
                       [](const std::shared_ptr<ManualTimer>& timer) { return timer->cancelled(); }),
        timers_.end());
}

std::vector<Platform::MainLoop::duration_t> ManualMainLoop::pending() const {
    std::vector<duration_t> intervals;
    for (const std::shared_ptr<ManualTimer>& timer : timers_) {
        // Cancelled timers not yet erased are left out.
        if (!timer->cancelled()) {
            intervals.push_back(timer->interval);
        }
    }
    return intervals;
}
