#ifndef TAVCAPTURE_TAVCAPTURE_CALLGATE_H
#define TAVCAPTURE_TAVCAPTURE_CALLGATE_H

#include <condition_variable>
#include <mutex>

#include "thread/mutex.h"

// Work that other threads run on an object that may go away passes through
// the object's gate: closing the gate waits until the work inside has left
// and turns later work away. Keep the gate in a shared pointer that queued
// work holds, so it can still ask the gate once the object is gone.
class CallGate {
public:
    // Inside the gate while it lives and converts to true.
    class Pass {
    public:
        explicit Pass(CallGate* gate) : gate_(gate) {}
        Pass(Pass&& other) : gate_(other.gate_) { other.gate_ = nullptr; }
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        CallGate* gate_;
    };

    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // A false pass once the gate is closed.
    Pass enter();
    // Turns new work away and waits for the work inside; not to be called
    // while holding a pass.
    void close();

private:
    void leave();

    // Guards the two fields below; nothing is called while it is held.
    Pivrel::Mutex mutex_;
    std::condition_variable left_;
    unsigned int inside_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

#endif
