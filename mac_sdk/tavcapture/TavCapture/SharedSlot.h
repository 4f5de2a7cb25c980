#ifndef TAVCAPTURE_TAVCAPTURE_SHAREDSLOT_H
#define TAVCAPTURE_TAVCAPTURE_SHAREDSLOT_H

#include <memory>
#include <mutex>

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
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    // The previous value is released after the lock.
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_.swap(value);
        return value;
    }
    void set(std::shared_ptr<T> value) { exchange(std::move(value)); }

private:
    // Guards value_ only; nothing is called while it is held.
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

#endif
