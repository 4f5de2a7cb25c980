// test-labels: tsan
// Bandwidth-probe schedules: what a request becomes, which requests are
// refused, how a schedule keeps its phase, and how queued requests apply.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "test_support/wait_limits.h"
#include "webnet_detector.h"

namespace {

bandwidth_detect_t request(uint32_t rate, uint32_t bitrate, uint16_t duration, uint8_t start = 1) {
    bandwidth_detect_t r{};
    r.time = 77;
    r.rate = rate;
    r.bitrate = bitrate;
    r.size = 5;
    r.duration = duration;
    r.start = start;
    return r;
}

TEST(WebnetDetectorTest, ScheduleOfAStartRequest) {
    struct Case {
        uint32_t rate;
        uint32_t bitrate;
        uint16_t duration;
        bool made;
        uint64_t interval;
        uint32_t total;
        uint32_t filler;
    };
    const Case cases[] = {
        {10, 800, 2, true, 100000000, 20, 10000},
        {3, 800, 1, true, 333333333, 3, 33333},  // truncated quotients
        {1000000000, 8000000, 1, true, 1, 1000000000, 1},
        {1000000001, 1, 1, false, 0, 0, 0},  // the interval would be 0
        {0, 800, 2, false, 0, 0, 0},
        {10, 0, 2, false, 0, 0, 0},
        {10, 800, 0, false, 0, 0, 0},
        // 65,535 s at 65,538 probes/s is 4,295,032,830 probes: more than 32 bits hold.
        {65538, 800, 65535, false, 0, 0, 0},
        {65537, 800, 65535, true, 15258, 4294967295u, 1},  // exactly 2^32 - 1
        // Filler: 8,388,608 kbit/s at 125 probes/s is exactly 8,388,608 bytes a probe; one more
        // kbit/s is too much.
        {125, 8388608, 1, true, 8000000, 125, 8388608},
        {125, 8388609, 1, false, 0, 0, 0},
        // 4,294,967,295 kbit/s would wrap in 32 bits; here it is refused as too large.
        {1000, 4294967295u, 1, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " " << c.bitrate << " " << c.duration);
        webnet_detect_t schedule;
        ASSERT_EQ(WebnetDetector::make_schedule(request(c.rate, c.bitrate, c.duration), schedule), c.made);
        if (!c.made) {
            continue;
        }
        EXPECT_EQ(schedule.interval, c.interval);
        EXPECT_EQ(schedule.total, c.total);
        EXPECT_EQ(schedule.probe.size, c.filler);
        EXPECT_EQ(schedule.next, 0u);
        EXPECT_EQ(schedule.sent, 0u);
        EXPECT_EQ(schedule.probe.result, 2);
        EXPECT_EQ(schedule.probe.rate, c.rate);
        EXPECT_EQ(schedule.probe.time, 77u);
    }
}

TEST(WebnetDetectorTest, AdvanceKeepsThePhaseAndCatchesUpWithoutWaiting) {
    webnet_detect_t schedule;
    schedule.interval = 100;
    uint64_t wait = 1000;
    ASSERT_TRUE(schedule.advance(5000, wait));  // first probe at once
    EXPECT_EQ(schedule.next, 5100u);
    EXPECT_EQ(wait, 100u);

    wait = 1000;
    EXPECT_FALSE(schedule.advance(5060, wait));  // not due: wait for the rest
    EXPECT_EQ(wait, 40u);
    EXPECT_EQ(schedule.next, 5100u);

    // 3.5 intervals late: due at 5100, 5200, 5300 and 5400, one per call,
    // each moved on from the last due time, with no wait until caught up.
    std::vector<uint64_t> nexts;
    for (int i = 0; i < 4; ++i) {
        wait = 1000;
        ASSERT_TRUE(schedule.advance(5450, wait));
        nexts.push_back(schedule.next);
        EXPECT_EQ(wait, i < 3 ? 0u : 50u);
    }
    EXPECT_EQ(nexts, (std::vector<uint64_t>{5200, 5300, 5400, 5500}));
    wait = 1000;
    EXPECT_FALSE(schedule.advance(5450, wait));
}

TEST(WebnetDetectorTest, QueuedRequestsApplyInOrder) {
    WebnetDetector detector;
    EXPECT_TRUE(detector.get_webnet_detect_map().empty());
    EXPECT_FALSE(detector.add_bandwidth_detect(0, request(10, 800, 2)));  // no access key
    EXPECT_FALSE(detector.add_bandwidth_detect(7, request(10, 800, 0)));  // refused start
    EXPECT_TRUE(detector.add_bandwidth_detect(7, request(0, 0, 0, 0)));   // a stop needs nothing
    EXPECT_TRUE(detector.add_bandwidth_detect(7, request(10, 800, 2)));
    EXPECT_TRUE(detector.add_bandwidth_detect(8, request(10, 800, 2)));
    EXPECT_TRUE(detector.add_bandwidth_detect(7, request(5, 800, 4)));      // replaces 7's
    EXPECT_TRUE(detector.add_bandwidth_detect(8, request(10, 800, 2, 0)));  // ends 8's
    EXPECT_TRUE(detector.add_bandwidth_detect(9, request(10, 800, 2, 0)));  // nothing to end

    WebnetDetector::detect_map_t& schedules = detector.get_webnet_detect_map();
    ASSERT_EQ(schedules.size(), 1u);
    ASSERT_EQ(schedules.count(7), 1u);
    EXPECT_EQ(schedules[7].interval, 200000000u);
    EXPECT_EQ(schedules[7].total, 20u);

    // A restart begins afresh.
    schedules[7].sent = 3;
    schedules[7].next = 99;
    EXPECT_TRUE(detector.add_bandwidth_detect(7, request(5, 800, 4)));
    EXPECT_EQ(detector.get_webnet_detect_map()[7].sent, 0u);
    EXPECT_EQ(detector.get_webnet_detect_map()[7].next, 0u);

    EXPECT_TRUE(detector.add_bandwidth_detect(8, request(10, 800, 2)));
    detector.clear();
    EXPECT_TRUE(detector.get_webnet_detect_map().empty());  // queue and schedules forgotten
}

TEST(WebnetDetectorTest, KeepOnlyDropsTheSchedulesOfGoneSessions) {
    WebnetDetector::detect_map_t schedules = {{3, {}}, {5, {}}, {9, {}}, {12, {}}};
    std::vector<uint32_t> live = {12, 4, 3};
    WebnetDetector::keep_only(schedules, live);
    ASSERT_EQ(schedules.size(), 2u);
    EXPECT_EQ(schedules.begin()->first, 3u);
    EXPECT_EQ(schedules.rbegin()->first, 12u);
    std::vector<uint32_t> none;
    WebnetDetector::keep_only(schedules, none);
    EXPECT_TRUE(schedules.empty());
}

TEST(WebnetDetectorTest, AnIdleWaitEndsAtARequestOrAWakeAndOnlyThen) {
    using clock_type = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    WebnetDetector detector;
    const auto timed_wait = [&](milliseconds timeout) {
        const auto start = clock_type::now();
        detector.wait_for_request(timeout);
        return clock_type::now() - start;
    };
    EXPECT_GE(timed_wait(milliseconds(50)), milliseconds(45));  // nothing queued

    std::thread asker([&] {
        std::this_thread::sleep_for(milliseconds(50));
        detector.add_bandwidth_detect(9, request(10, 800, 2));
    });
    // A wait that must end early is given a limit only a missed request reaches.
    const milliseconds long_wait(scaled_ms(MUST_HAPPEN_MS));
    EXPECT_LT(timed_wait(long_wait), long_wait);
    asker.join();
    EXPECT_EQ(detector.get_webnet_detect_map().size(), 1u);  // taken: the next wait sleeps again
    EXPECT_GE(timed_wait(milliseconds(50)), milliseconds(45));

    detector.wake();  // the manager stops: every wait ends at once
    EXPECT_LT(timed_wait(long_wait), long_wait);
    EXPECT_LT(timed_wait(long_wait), long_wait);
    detector.clear();
    EXPECT_GE(timed_wait(milliseconds(50)), milliseconds(45));
}

}  // namespace
