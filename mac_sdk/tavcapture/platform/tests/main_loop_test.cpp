// test-labels: tsan
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/basic_main_loop.h"
#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/eventually.h"
#include "test_support/wait_limits.h"

using namespace std::chrono_literals;

namespace {

// Runs each loop check against every backend the parameter names, using the loop the driver's
// roles share.
class MainLoopContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        driver = BackendDriver::start(GetParam());
        ASSERT_TRUE(driver);
        loop = driver->roles().main_loop;
    }

    std::unique_ptr<BackendDriver> driver;
    std::shared_ptr<Platform::MainLoop> loop;
};

TEST_P(MainLoopContract, PostedWorkRunsOnTheMainThreadInEachPostersOrder) {
    LoopThread running(loop);
    const int posters = 4, per_poster = 500;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(posters);
    std::atomic<int> off_main{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_poster; ++i) {
                // Each item records its poster and index; off_main counts items that ran on a
                // thread other than running's, or that the loop itself did not report as main.
                loop->post([&, p, i] {
                    if (!loop->is_main_thread() || std::this_thread::get_id() != running.id()) {
                        ++off_main;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    seen[p].push_back(i);
                });
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // This empty wait is queued after every earlier post, so once it returns all 2000 items have
    // run; the test thread itself must not count as main.
    ASSERT_TRUE(loop->post_and_wait([] {}));
    EXPECT_EQ(off_main, 0);
    EXPECT_FALSE(loop->is_main_thread());
    for (const std::vector<int>& list : seen) {
        ASSERT_EQ(list.size(), size_t(per_poster));
        for (int i = 0; i < per_poster; ++i) {
            EXPECT_EQ(list[i], i);
        }
    }
}

TEST_P(MainLoopContract, PostAndWaitReturnsAfterTheWorkAndRunsInlineOnTheMainThread) {
    LoopThread running(loop);
    int value = 0;  // written on the main thread, read here after the wait
    ASSERT_TRUE(loop->post_and_wait([&] { value = 1; }));
    EXPECT_EQ(value, 1);

    // Nested on the main thread: no deadlock, and in order.
    std::vector<int> order;
    // The inner post_and_wait already runs on the main thread, and queuing there would make the
    // thread wait on itself, so it has to run inline, which gives the order 1, 2, 3.
    ASSERT_TRUE(loop->post_and_wait([&] {
        order.push_back(1);
        EXPECT_TRUE(loop->post_and_wait([&] { order.push_back(2); }));
        order.push_back(3);
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Many waiters at once.
    std::atomic<int> ran{0};
    std::vector<std::thread> waiters;
    // 8 threads of 50 waits each make 400 calls, and each must have run by the time its wait
    // returns.
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                EXPECT_TRUE(loop->post_and_wait([&] { ++ran; }));
            }
        });
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(ran, 400);
}

TEST_P(MainLoopContract, RepeatingTimerFiresUntilCancelledAndNeverAfter) {
    LoopThread running(loop);
    std::atomic<int> calls{0};
    std::atomic<bool> off_main{false};
    std::shared_ptr<Platform::Timer> timer = loop->schedule(5ms, true, [&] {
        off_main = off_main || !loop->is_main_thread();
        ++calls;
    });
    // Cancels only after three calls, so the timer is known to repeat.
    ASSERT_TRUE(eventually([&] { return calls >= 3; }));
    timer->cancel();
    EXPECT_TRUE(timer->cancelled());
    const int at_cancel = calls;
    // 50ms is ten intervals; the empty post_and_wait then lets anything already queued run before
    // calls is compared.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(loop->post_and_wait([] {}));
    EXPECT_EQ(calls, at_cancel);
    EXPECT_FALSE(off_main);
}

TEST_P(MainLoopContract, DelayedCallRunsOnceUnlessCancelledBeforeItIsDue) {
    LoopThread running(loop);
    std::atomic<int> due_calls{0}, cancelled_calls{0};
    std::atomic<bool> over_while_running{false};
    std::promise<std::shared_ptr<Platform::Timer>> scheduled;
    // The work reads its own Timer, which exists only once schedule returns, so it blocks on this
    // future until set_value below.
    std::shared_future<std::shared_ptr<Platform::Timer>> handle = scheduled.get_future().share();
    std::shared_ptr<Platform::Timer> kept = loop->schedule(10ms, false, [&] {
        over_while_running = handle.get()->cancelled();
        ++due_calls;
    });
    scheduled.set_value(kept);
    // Cancelled while the loop is held, so before it could run however slowly this thread goes.
    std::promise<void> hold, holding;
    // Holds the loop until hold is set, so the second timer cannot fire between being scheduled
    // and being cancelled.
    ASSERT_TRUE(loop->post([held = hold.get_future().share(), &holding] {
        holding.set_value();
        held.wait();
    }));
    holding.get_future().wait();
    std::shared_ptr<Platform::Timer> dropped = loop->schedule(10ms, false, [&] { ++cancelled_calls; });
    const auto dropped_due = std::chrono::steady_clock::now() + 10ms;
    dropped->cancel();
    hold.set_value();
    ASSERT_TRUE(eventually([&] { return due_calls == 1; }));
    // A delayed call is over from the moment its one call starts.
    EXPECT_TRUE(over_while_running);
    EXPECT_TRUE(kept->cancelled());
    // Timers that are due run before queued work.
    std::this_thread::sleep_until(dropped_due);
    ASSERT_TRUE(loop->post_and_wait([] {}));
    EXPECT_EQ(due_calls, 1);
    EXPECT_EQ(cancelled_calls, 0);
}

TEST_P(MainLoopContract, TimerCancelledFromItsOwnWorkStops) {
    LoopThread running(loop);
    std::atomic<int> calls{0};
    std::shared_ptr<Platform::Timer> timer;
    std::promise<void> scheduled;
    std::shared_future<void> ready = scheduled.get_future().share();
    // The work waits on ready because timer is assigned only after schedule returns; the second
    // call then cancels the timer.
    timer = loop->schedule(2ms, true, [&] {
        ready.wait();
        if (++calls == 2) {
            timer->cancel();
        }
    });
    scheduled.set_value();
    ASSERT_TRUE(eventually([&] { return timer->cancelled(); }));
    // 30ms is fifteen intervals, so a timer that kept firing would push calls past 2.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(loop->post_and_wait([] {}));
    EXPECT_EQ(calls, 2);
}

TEST_P(MainLoopContract, CancelFromAnotherThreadWaitsForTheCallInProgress) {
    LoopThread running(loop);
    std::atomic<bool> inside{false}, finished{false};
    std::shared_ptr<Platform::Timer> timer = loop->schedule(1ms, false, [&] {
        inside = true;
        // The call sleeps 100ms after setting inside, so cancel below has to block about that long
        // for finished to be true when it returns.
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    timer->cancel();
    EXPECT_TRUE(finished);
}

TEST_P(MainLoopContract, LateRepeatingTimerSkipsTheCallsItMissed) {
    LoopThread running(loop);
    using clock = std::chrono::steady_clock;
    const auto interval = 50ms;
    std::atomic<int> calls{0};
    std::shared_ptr<Platform::Timer> timer = loop->schedule(interval, true, [&] { ++calls; });
    ASSERT_TRUE(eventually([&] { return calls >= 1; }));
    int before = 0, after = 0;
    clock::time_point unblocked, read;
    std::promise<void> done;
    // Blocks the loop for ten intervals. The reading is queued from inside,
    // right behind, so only what the timer does on catching up, and on the
    // beats that pass before the reading runs, comes between.
    ASSERT_TRUE(loop->post([&] {
        // Records calls before blocking and queues the reading right behind this work.
        before = calls;
        loop->post([&] {
            after = calls;
            read = clock::now();
            done.set_value();
        });
        // Blocks for ten 50ms intervals, 500ms in all.
        std::this_thread::sleep_for(10 * interval);
        unblocked = clock::now();
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS))),
              std::future_status::ready);
    timer->cancel();
    EXPECT_GE(after - before, 1);
    // A timer that made up for every missed call would fire ten times at once.
    EXPECT_LE(after - before, 2 + int((read - unblocked) / interval));
}

TEST_P(MainLoopContract, StopEndsRunDropsQueuedWorkAndRefusesMore) {
    std::atomic<int> ran{0};
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    // Runs the loop on a thread of its own rather than through LoopThread, so that stop() can be
    // seen ending run().
    std::thread runner([&] { loop->run(); });
    ASSERT_TRUE(loop->post([&] {
        started.set_value();
        released.wait();
        ++ran;
    }));
    started.get_future().wait();
    // This work is queued while the first one blocks the loop, so stop() arrives before it can
    // run, and ran ends at 1.
    ASSERT_TRUE(loop->post([&] { ++ran; }));
    loop->stop();
    release.set_value();
    runner.join();
    EXPECT_EQ(ran, 1);
    // After stop, both ways of posting refuse work.
    EXPECT_FALSE(loop->post([] {}));
    EXPECT_FALSE(loop->post_and_wait([] {}));
}

INSTANTIATE_TEST_SUITE_P(Backends, MainLoopContract, ::testing::ValuesIn(backends_here()));

// The main loop every backend runs, telling when work has been queued: a
// post_and_wait() from another thread queues its work and then waits.
class WatchedLoop : public Platform::BasicMainLoop {
public:
    // Counts only the posts the loop accepted, and wakes wait_posts on each one.
    bool post(work_t work) override {
        const bool queued = BasicMainLoop::post(std::move(work));
        std::lock_guard<std::mutex> lock(mutex_);
        posts_ += queued ? 1 : 0;
        changed_.notify_all();
        return queued;
    }
    // Returns false if count accepted posts are not reached within the scaled time limit.
    bool wait_posts(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)),
                                 [&] { return posts_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int posts_ = 0;
};

TEST(BasicMainLoop, APostAndWaitWhoseWorkStopDropsReturnsFalse) {
    WatchedLoop loop;
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread runner([&] { loop.run(); });
    ASSERT_TRUE(loop.post([&] {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();
    std::atomic<bool> ran{false};
    std::future<bool> waiter =
        std::async(std::launch::async, [&] { return loop.post_and_wait([&] { ran = true; }); });
    // The two accepted posts are the holding work and the waiter's work, so stop() comes only once
    // the waiter's work is queued; the test then checks dropped work rather than a refused post.
    const bool queued = loop.wait_posts(2);
    loop.stop();
    release.set_value();
    runner.join();
    ASSERT_TRUE(queued);
    // The dropped work never ran, and post_and_wait reported false instead of waiting forever.
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(ran);
}

}  // namespace
