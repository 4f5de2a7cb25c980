#ifndef TEST_SUPPORT_HOLD_POINT_H
#define TEST_SUPPORT_HOLD_POINT_H

#include <condition_variable>
#include <mutex>

// A place where a thread under test stops until the test lets it go on: the
// test waits for the thread to arrive, checks what must or must not happen
// meanwhile, then releases it; arrivals after the release pass at once.
class HoldPoint {
public:
    // Called by the held thread: counts its arrival and waits for the release.
    void arrive();
    // Whether `count` arrivals have come within the long limit, scaled for the build.
    bool wait_arrived(unsigned int count = 1);
    void release();
    unsigned int arrivals();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned int arrivals_ = 0;
    bool released_ = false;
};

#endif
