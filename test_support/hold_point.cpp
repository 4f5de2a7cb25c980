/*
 * Coordinates the held thread and the test through one mutex and condition variable: arrive counts
 * and blocks until release, while wait_arrived blocks the test.
 */
#include "test_support/hold_point.h"

#include <chrono>

#include "test_support/wait_limits.h"

void HoldPoint::arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_;
    // Notifying before waiting wakes a test blocked in wait_arrived.
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
}

bool HoldPoint::wait_arrived(unsigned int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)),
                             [&] { return arrivals_ >= count; });
}

void HoldPoint::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

unsigned int HoldPoint::arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}
