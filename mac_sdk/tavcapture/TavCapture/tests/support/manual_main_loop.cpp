#include "support/manual_main_loop.h"

#include <algorithm>

class ManualMainLoop::ManualTimer : public Platform::Timer {
public:
    ManualTimer(duration_t interval, bool repeats, work_t work)
        : interval(interval), repeats(repeats), work(std::move(work)) {}
    void cancel() override { cancelled_ = true; }
    bool cancelled() const override { return cancelled_; }

    const duration_t interval;
    const bool repeats;
    const work_t work;

private:
    bool cancelled_ = false;
};

bool ManualMainLoop::post(work_t work) {
    if (stopped_) {
        return false;
    }
    work();
    return true;
}

bool ManualMainLoop::post_and_wait(work_t work) { return post(std::move(work)); }

std::shared_ptr<Platform::Timer> ManualMainLoop::schedule(duration_t interval, bool repeats, work_t work) {
    auto timer = std::make_shared<ManualTimer>(interval, repeats, std::move(work));
    if (!stopped_) {
        timers_.push_back(timer);
    }
    return timer;
}

void ManualMainLoop::fire_timers() {
    const std::vector<std::shared_ptr<ManualTimer>> due = timers_;
    for (const std::shared_ptr<ManualTimer>& timer : due) {
        if (!timer->cancelled()) {
            timer->work();
            if (!timer->repeats) {
                timer->cancel();
            }
        }
    }
    timers_.erase(
        std::remove_if(timers_.begin(), timers_.end(),
                       [](const std::shared_ptr<ManualTimer>& timer) { return timer->cancelled(); }),
        timers_.end());
}

std::vector<Platform::MainLoop::duration_t> ManualMainLoop::pending() const {
    std::vector<duration_t> intervals;
    for (const std::shared_ptr<ManualTimer>& timer : timers_) {
        if (!timer->cancelled()) {
            intervals.push_back(timer->interval);
        }
    }
    return intervals;
}
