// test-labels: tsan
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/eventually.h"

using namespace std::chrono_literals;

namespace {

// Generous: the machine may be loaded.
const int DEADLINE_MS = 10000;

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
    ASSERT_TRUE(loop->post_and_wait([&] {
        order.push_back(1);
        EXPECT_TRUE(loop->post_and_wait([&] { order.push_back(2); }));
        order.push_back(3);
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Many waiters at once.
    std::atomic<int> ran{0};
    std::vector<std::thread> waiters;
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
    ASSERT_TRUE(eventually([&] { return calls >= 3; }, DEADLINE_MS));
    timer->cancel();
    EXPECT_TRUE(timer->cancelled());
    const int at_cancel = calls;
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
    std::shared_future<std::shared_ptr<Platform::Timer>> handle = scheduled.get_future().share();
    std::shared_ptr<Platform::Timer> kept = loop->schedule(10ms, false, [&] {
        over_while_running = handle.get()->cancelled();
        ++due_calls;
    });
    scheduled.set_value(kept);
    std::shared_ptr<Platform::Timer> dropped = loop->schedule(200ms, false, [&] { ++cancelled_calls; });
    dropped->cancel();
    ASSERT_TRUE(eventually([&] { return due_calls == 1; }, DEADLINE_MS));
    // A delayed call is over from the moment its one call starts.
    EXPECT_TRUE(over_while_running);
    EXPECT_TRUE(kept->cancelled());
    std::this_thread::sleep_for(300ms);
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
    timer = loop->schedule(2ms, true, [&] {
        ready.wait();
        if (++calls == 2) {
            timer->cancel();
        }
    });
    scheduled.set_value();
    ASSERT_TRUE(eventually([&] { return timer->cancelled(); }, DEADLINE_MS));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(loop->post_and_wait([] {}));
    EXPECT_EQ(calls, 2);
}

TEST_P(MainLoopContract, CancelFromAnotherThreadWaitsForTheCallInProgress) {
    LoopThread running(loop);
    std::atomic<bool> inside{false}, finished{false};
    std::shared_ptr<Platform::Timer> timer = loop->schedule(1ms, false, [&] {
        inside = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }, DEADLINE_MS));
    timer->cancel();
    EXPECT_TRUE(finished);
}

TEST_P(MainLoopContract, LateRepeatingTimerSkipsTheCallsItMissed) {
    LoopThread running(loop);
    std::atomic<int> calls{0};
    std::shared_ptr<Platform::Timer> timer = loop->schedule(50ms, true, [&] { ++calls; });
    ASSERT_TRUE(eventually([&] { return calls >= 1; }, DEADLINE_MS));
    int before = 0, after = 0;
    // Blocks the loop for ten intervals; the reading is queued right behind,
    // so only what the timer does on catching up comes between.
    ASSERT_TRUE(loop->post([&] {
        before = calls;
        std::this_thread::sleep_for(500ms);
    }));
    ASSERT_TRUE(loop->post_and_wait([&] { after = calls; }));
    timer->cancel();
    EXPECT_GE(after - before, 1);
    EXPECT_LE(after - before, 2);
}

TEST_P(MainLoopContract, StopEndsRunDropsQueuedWorkAndRefusesMore) {
    std::atomic<int> ran{0};
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread runner([&] { loop->run(); });
    ASSERT_TRUE(loop->post([&] {
        started.set_value();
        released.wait();
        ++ran;
    }));
    started.get_future().wait();
    ASSERT_TRUE(loop->post([&] { ++ran; }));
    std::future<bool> waiter =
        std::async(std::launch::async, [&] { return loop->post_and_wait([&] { ++ran; }); });
    std::this_thread::sleep_for(20ms);
    loop->stop();
    release.set_value();
    runner.join();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(loop->post([] {}));
    EXPECT_FALSE(loop->post_and_wait([] {}));
}

INSTANTIATE_TEST_SUITE_P(Backends, MainLoopContract, ::testing::ValuesIn(backends_here()));

}  // namespace
