#ifndef TAVCAPTURE_PLATFORM_MAIN_LOOP_H
#define TAVCAPTURE_PLATFORM_MAIN_LOOP_H

#include <chrono>
#include <functional>
#include <memory>

namespace Platform {

// A timer or delayed call scheduled on the main loop.
class Timer {
public:
    virtual ~Timer() = default;

    // No call starts after this returns. Called on the main thread (also from
    // the timer's own work) it takes effect at once; called on another thread
    // it first waits for a call in progress to end.
    virtual void cancel() = 0;
    // True once no call will start any more: after cancel(), and for a timer
    // that does not repeat from the moment its one call starts (so also while
    // it runs and after it ran).
    virtual bool cancelled() const = 0;
};

// The process's main run loop: the main thread runs posted work and timers
// in order, one at a time. Every operation but run() may be called from any
// thread.
class MainLoop {
public:
    using work_t = std::function<void()>;
    using duration_t = std::chrono::steady_clock::duration;

    virtual ~MainLoop() = default;

    // Runs the loop on the calling thread, which becomes the main thread,
    // until stop(). The host calls it from main and it never returns there.
    virtual void run() = 0;
    // Makes run() return after the work in progress; work still queued is
    // dropped and later posts are refused.
    virtual void stop() = 0;
    virtual bool is_main_thread() const = 0;

    // Queues work behind what is already queued; false once stopped.
    virtual bool post(work_t work) = 0;
    // Runs work on the main thread and returns once it has run; on the main
    // thread itself it runs at once. False when the loop stopped before it ran.
    virtual bool post_and_wait(work_t work) = 0;
    // Calls work on the main thread once `interval` from now, and then every
    // `interval` while `repeats`; a repeating timer that falls behind skips
    // the calls it missed. The timer lives until it is cancelled or, when it
    // does not repeat, has run; dropping the returned handle does not cancel it.
    virtual std::shared_ptr<Timer> schedule(duration_t interval, bool repeats, work_t work) = 0;
};

}  // namespace Platform

#endif
