#ifndef TEST_SUPPORT_EVENTUALLY_H
#define TEST_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <thread>

#include "test_support/wait_limits.h"

// Polls the predicate until it holds or the time (scaled for this build) is
// up; whether it held.
template <typename Predicate>
bool eventually(Predicate predicate, int timeout_ms = MUST_HAPPEN_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#endif
