#ifndef TAVCAPTURE_TAVCAPTURE_SHAREDSLOT_H
#define TAVCAPTURE_TAVCAPTURE_SHAREDSLOT_H

#include <memory>
#include <mutex>

#include "thread/mutex.h"

// One shared pointer that several threads read and replace. A reader takes
// its own reference and lets go of the lock at once, so what it took stays
// valid however long it uses it; a list kept here is replaced whole, never
// changed in place (use a const element type).
template <typename T>
class SharedSlot {
public:
    SharedSlot() = default;
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> get() const {
        Pivrel::MutexLock lock(mutex_);
        return value_;
    }
    // The previous value is released after the lock.
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        Pivrel::MutexLock lock(mutex_);
        value_.swap(value);
        return value;
    }
    void set(std::shared_ptr<T> value) { exchange(std::move(value)); }
    // Replaces the value with what `change` makes of the current one, under
    // the lock, so that concurrent changes are not lost. `change` only builds
    // the new value, or gives null to keep the current one. Whether the
    // value was replaced.
    template <typename Change>
    bool update(Change change) {
        std::shared_ptr<T> previous;  // released after the lock
        Pivrel::MutexLock lock(mutex_);
        std::shared_ptr<T> next = change(static_cast<const std::shared_ptr<T>&>(value_));
        if (!next) {
            return false;
        }
        previous.swap(value_);
        value_ = std::move(next);
        return true;
    }

private:
    // Guards value_ only; nothing is called while it is held but an
    // update's change.
    mutable Pivrel::Mutex mutex_;
    std::shared_ptr<T> value_ GUARDED_BY(mutex_);
};

#endif
