#include "time/single_timer.h"

#include "time/time.h"

namespace Pivrel {

namespace {

// The timer whose loop runs on this thread, and that loop's stop flag. The
// flag lives with the thread, so it outlives a timer stopped or destroyed
// from within its own callback.
thread_local SingleTimer* t_timer = NULL;
thread_local bool t_stopped_from_callback = false;

void* timer_entry(void* argument) {
    if (argument != NULL) {
        SingleTimer::run(static_cast<SingleTimer*>(argument));
    }
    return NULL;
}

}  // namespace

SingleTimer::SingleTimer()
    : sink_(NULL),
      interval_(0),
      count_(0),
      first_(true),
      running_(false),
      thread_(timer_entry, this, "single timer") {}

SingleTimer::~SingleTimer() { exit(); }

bool SingleTimer::init(ISingleTimerSink* sink, unsigned long interval) {
    exit();
    if (sink == NULL) {
        return false;
    }
    sink_ = sink;
    interval_ = interval;
    count_ = 0;
    first_ = true;
    running_ = true;
    const bool started = thread_.acquire();
    if (!started) {
        running_ = false;
    }
    return started;
}

void SingleTimer::exit() {
    if (!running_) {
        return;
    }
    running_ = false;
    if (t_timer == this) {
        t_stopped_from_callback = true;
        t_timer = NULL;
    }
    thread_.release();
}

bool SingleTimer::running() { return running_; }

void SingleTimer::run(SingleTimer* timer) {
    t_timer = timer;
    t_stopped_from_callback = false;
    while (timer->running_) {
        timer->sink_->on_timer(timer->first_, timer->count_);
        if (t_stopped_from_callback) {
            return;
        }
        pivrel_ms_sleep(timer->interval_);
        timer->count_ += 1;
        timer->first_ = false;
    }
    t_timer = NULL;
}

}  // namespace Pivrel
