#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_MANUAL_MAIN_LOOP_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_MANUAL_MAIN_LOOP_H

#include <memory>
#include <vector>

#include "platform/main_loop.h"

// A main loop whose clock the test moves: posted work runs at once on the
// caller's thread, and timers run only when the test fires them or moves the
// clock past their time. For one thread at a time.
class ManualMainLoop : public Platform::MainLoop {
public:
    void run() override {}
    void stop() override { stopped_ = true; }
    bool is_main_thread() const override { return true; }
    bool post(work_t work) override;
    bool post_and_wait(work_t work) override;
    std::shared_ptr<Platform::Timer> schedule(duration_t interval, bool repeats, work_t work) override;

    // Runs every timer not cancelled, as if its time had come; a timer that
    // does not repeat then ends.
    void fire_timers();
    // Moves the clock on by `elapsed`, running the timers that come due on
    // the way in the order of their times (a repeating one as often as its
    // interval fits).
    void advance(duration_t elapsed);
    // The intervals of the timers not cancelled, in scheduling order.
    std::vector<duration_t> pending() const;

private:
    class ManualTimer;
    std::vector<std::shared_ptr<ManualTimer>> timers_;
    // The time on the loop's own clock, from 0.
    duration_t now_{0};
    bool stopped_ = false;
};

#endif
