/*
 * Counts the passes inside under mutex_. enter refuses once the gate is closed, each live pass's
 * destructor calls leave, and close sets the flag and then waits on left_ until the count reaches
 * zero.
 */
#include "TavCapture/CallGate.h"

CallGate::Pass::~Pass() {
    if (gate_ != nullptr) {
        gate_->leave();
    }
}

CallGate::Pass CallGate::enter() {
    Pivrel::MutexLock lock(mutex_);
    if (closed_) {
        return Pass(nullptr);
    }
    ++inside_;
    return Pass(this);
}

void CallGate::close() {
    Pivrel::UniqueLock lock(mutex_);
    closed_ = true;
    // The predicate guards against spurious wakeups and returns at once when no pass is inside.
    left_.wait(lock.native(), [this]() REQUIRES(mutex_) { return inside_ == 0; });
}

void CallGate::leave() {
    Pivrel::MutexLock lock(mutex_);
    if (--inside_ == 0) {
        left_.notify_all();
    }
}
