#ifndef TEST_SUPPORT_EVENTUALLY_H
#define TEST_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <thread>

// Polls the predicate until it holds or the time is up; whether it held.
template <typename Predicate>
bool eventually(Predicate predicate, int timeout_ms = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#endif
