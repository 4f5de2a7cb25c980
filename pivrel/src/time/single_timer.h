#ifndef PIVREL_TIME_SINGLE_TIMER_H
#define PIVREL_TIME_SINGLE_TIMER_H

#include <atomic>

#include "thread/unix_thread.h"
#include "utility/uncopy.h"

namespace Pivrel {

class ISingleTimerSink {
public:
    ISingleTimerSink() {}
    virtual ~ISingleTimerSink() {}
    // first: the first call since init; count: the calls made before this one.
    virtual void on_timer(bool first, unsigned long count) = 0;
};

// Calls its sink on a thread of its own, again and again, with a pause of
// interval milliseconds between the end of one call and the start of the next.
class SingleTimer : private Uncopy {
public:
    SingleTimer();
    ~SingleTimer();

    // Restarts a running timer; false for a null sink or when the thread cannot start.
    bool init(ISingleTimerSink* sink, unsigned long interval);
    // Waits for the loop to end. From inside on_timer it returns at once and
    // the loop ends without touching the timer again, so a sink may even
    // destroy its timer there.
    void exit();
    bool running();
    static void run(SingleTimer* timer);

private:
    ISingleTimerSink* sink_;
    unsigned long interval_;
    unsigned long count_;
    bool first_;
    std::atomic<bool> running_;
    UnixJoinThread thread_;
};

}  // namespace Pivrel

#endif
