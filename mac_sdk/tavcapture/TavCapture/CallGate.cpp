#include "TavCapture/CallGate.h"

CallGate::Pass::~Pass() {
    if (gate_ != nullptr) {
        gate_->leave();
    }
}

CallGate::Pass CallGate::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return Pass(nullptr);
    }
    ++inside_;
    return Pass(this);
}

void CallGate::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    left_.wait(lock, [this] { return inside_ == 0; });
}

void CallGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--inside_ == 0) {
        left_.notify_all();
    }
}
