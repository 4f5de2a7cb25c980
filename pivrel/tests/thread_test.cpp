// test-labels: tsan
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/eventually.h"
#include "thread/unix_thread.h"
#include "time/single_timer.h"
#include "time/time.h"

namespace {

using namespace Pivrel;

// Sleeps through a window in which nothing must happen, scaled for the build.
void quiet_for(unsigned long ms) { pivrel_ms_sleep(scaled_ms(static_cast<int>(ms))); }

struct Worker {
    UnixJoinThread* thread = nullptr;
    std::atomic<int> passes{0};
    std::atomic<int> tag{0};
};

void* poll_until_stopped(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    worker->tag = 1;
    while (worker->thread->running()) {
        ++worker->passes;
        pivrel_ms_sleep(1);
    }
    return nullptr;
}

void* mark_two(void* argument) {
    static_cast<Worker*>(argument)->tag = 2;
    return nullptr;
}

TEST(UnixJoinThread, StartsOnceStopsOnceAndRestarts) {
    Worker worker;
    UnixJoinThread thread(poll_until_stopped, &worker, "worker");
    worker.thread = &thread;
    EXPECT_EQ("worker", thread.thread_name());
    ASSERT_TRUE(thread.acquire());
    EXPECT_FALSE(thread.acquire());
    EXPECT_TRUE(thread.running());

    thread.set_thread_args(mark_two, &worker, "ignored");  // running: no change
    EXPECT_EQ("worker", thread.thread_name());
    while (worker.passes == 0) {
        pivrel_ms_sleep(1);
    }
    thread.release();
    EXPECT_FALSE(thread.running());
    const int passes = worker.passes;
    thread.release();
    EXPECT_EQ(passes, worker.passes);
    EXPECT_EQ(1, worker.tag);

    thread.set_thread_args(mark_two, &worker, nullptr);
    EXPECT_EQ("", thread.thread_name());
    ASSERT_TRUE(thread.acquire());
    thread.release();
    EXPECT_EQ(2, worker.tag);
}

TEST(UnixJoinThread, WithoutFunctionDoesNotStart) {
    UnixJoinThread thread(nullptr, nullptr, nullptr);
    EXPECT_FALSE(thread.acquire());
    EXPECT_FALSE(thread.running());
    EXPECT_TRUE(pthread_equal(pthread_self(), thread.thread_id()));
}

void* count_and_return(void* argument) {
    ++*static_cast<std::atomic<int>*>(argument);
    return nullptr;
}

TEST(DetachedThread, RunsItsFunction) {
    // Outlives the test: nobody waits for a detached thread to end.
    static std::atomic<int> calls{0};
    const int before = calls;
    ASSERT_TRUE(pivrel_create_detached_thread(count_and_return, &calls));
    ASSERT_TRUE(eventually([&] { return calls != before; }));
    quiet_for(20);
    EXPECT_EQ(before + 1, calls);
}

// Records each call's arguments and the monotonic time at which it began.
class RecordingSink : public ISingleTimerSink {
public:
    explicit RecordingSink(unsigned long work_ms = 0) : work_ms_(work_ms) {}

    void on_timer(bool first, unsigned long count) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({first, count});
            starts_.push_back(pivrel_ns_time());
            on_thread_ = !pthread_equal(pthread_self(), creator_);
        }
        pivrel_ms_sleep(work_ms_);
    }

    size_t wait_for(size_t calls) {
        eventually([&] { return size() >= calls; });
        return size();
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

    std::vector<std::pair<bool, unsigned long> > calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    std::vector<uint64_t> starts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

    bool on_own_thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return on_thread_;
    }

private:
    unsigned long work_ms_;
    pthread_t creator_ = pthread_self();
    std::mutex mutex_;
    std::vector<std::pair<bool, unsigned long> > calls_;
    std::vector<uint64_t> starts_;
    bool on_thread_ = false;
};

// Every gap between calls is at least the interval plus the callback's work. A
// timer that slept too long would do so each time, while a busy machine only
// delays some calls: the shortest gap shows the timer's own pace.
TEST(SingleTimer, FirstTickAtOnceThenIntervalPlusCallbackTime) {
    const uint64_t ms = 1000000;
    struct Case {
        unsigned long interval;
        unsigned long work;
    } cases[] = {{40, 0}, {40, 25}};
    for (const Case& c : cases) {
        RecordingSink sink(c.work);
        SingleTimer timer;
        ASSERT_TRUE(timer.init(&sink, c.interval));
        EXPECT_TRUE(timer.running());
        ASSERT_GE(sink.wait_for(5), 5u);
        timer.exit();
        EXPECT_FALSE(timer.running());

        const auto calls = sink.calls();
        const auto starts = sink.starts();
        EXPECT_EQ(std::make_pair(true, 0ul), calls[0]);
        EXPECT_EQ(std::make_pair(false, 1ul), calls[1]);
        EXPECT_EQ(std::make_pair(false, 2ul), calls[2]);
        uint64_t shortest = UINT64_MAX;
        for (size_t i = 1; i < starts.size(); ++i) {
            const uint64_t gap = starts[i] - starts[i - 1];
            EXPECT_GE(gap, (c.interval + c.work) * ms) << "work " << c.work;
            shortest = std::min(shortest, gap);
        }
        EXPECT_LT(shortest, (c.interval + c.work + scaled_ms(500)) * ms) << "work " << c.work;
        EXPECT_TRUE(sink.on_own_thread());

        const size_t after_exit = sink.size();
        quiet_for(c.interval * 2);
        EXPECT_EQ(after_exit, sink.size()) << "a tick came after exit";
    }
}

// Records when its first call came, then stops its timer from inside it.
class FirstCallSink : public ISingleTimerSink {
public:
    explicit FirstCallSink(SingleTimer* timer) : timer_(timer) {}
    void on_timer(bool first, unsigned long count) override {
        at = pivrel_ns_time();
        first_call = first && count == 0;
        timer_->exit();
        done = true;
    }
    std::atomic<uint64_t> at{0};
    std::atomic<bool> first_call{false};
    std::atomic<bool> done{false};

private:
    SingleTimer* timer_;
};

// The interval is as long as a test waits for what must happen: a timer that
// waited it first would call only once the interval had passed.
TEST(SingleTimer, FirstCallComesWithoutWaitingAnInterval) {
    const int interval_ms = scaled_ms(MUST_HAPPEN_MS);
    SingleTimer timer;
    FirstCallSink sink(&timer);
    const uint64_t start = pivrel_ns_time();
    ASSERT_TRUE(timer.init(&sink, interval_ms));
    ASSERT_TRUE(eventually([&] { return sink.done.load(); }, 2 * MUST_HAPPEN_MS));
    EXPECT_TRUE(sink.first_call);
    EXPECT_LT(sink.at - start, interval_ms * 1000000ULL);
}

TEST(SingleTimer, NullSinkAndStoppedTimer) {
    SingleTimer timer;
    timer.exit();  // stopped: returns at once
    EXPECT_FALSE(timer.init(nullptr, 10));
    EXPECT_FALSE(timer.running());
}

TEST(SingleTimer, SecondInitRestartsCount) {
    RecordingSink first_sink;
    RecordingSink second_sink;
    SingleTimer timer;
    ASSERT_TRUE(timer.init(&first_sink, 5));
    ASSERT_GE(first_sink.wait_for(3), 3u);
    ASSERT_TRUE(timer.init(&second_sink, 5));
    ASSERT_GE(second_sink.wait_for(1), 1u);
    timer.exit();
    EXPECT_EQ(std::make_pair(true, 0ul), second_sink.calls()[0]);
}

// Once armed, stops or even destroys its own timer from inside the callback;
// counts the calls that come after that.
class SelfStoppingSink : public ISingleTimerSink {
public:
    SelfStoppingSink(SingleTimer* timer, bool destroy) : timer_(timer), destroy_(destroy) {}
    void on_timer(bool, unsigned long) override {
        if (done) {
            ++late;
            return;
        }
        if (!armed) {
            return;
        }
        if (destroy_) {
            delete timer_;
        } else {
            timer_->exit();
        }
        done = true;  // a stopped timer's last touch of its sink
    }
    std::atomic<bool> armed{false};  // set once init has returned
    std::atomic<bool> done{false};
    std::atomic<int> late{0};

private:
    SingleTimer* timer_;
    bool destroy_;
};

TEST(SingleTimer, ExitOrDestroyFromOwnCallback) {
    for (bool destroy : {false, true}) {
        SingleTimer* timer = new SingleTimer;
        SelfStoppingSink sink(timer, destroy);
        ASSERT_TRUE(timer->init(&sink, 5));
        sink.armed = true;
        ASSERT_TRUE(eventually([&] { return sink.done.load(); }));
        quiet_for(30);
        EXPECT_EQ(sink.late, 0) << "ticks went on after exit";
        if (!destroy) {
            EXPECT_FALSE(timer->running());
            delete timer;
        }
    }
}

}  // namespace
