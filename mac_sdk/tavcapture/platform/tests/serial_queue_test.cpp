// test-labels: tsan
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/wait_limits.h"

using namespace std::chrono_literals;

namespace {

// Fixture for contract tests that run once per backend name. Each test gets a driver started from
// that name and a serial queue at user_interactive priority. The test body runs only when both
// were created, because a failed ASSERT in SetUp skips it.
class SerialQueueContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        driver = BackendDriver::start(GetParam());
        ASSERT_TRUE(driver);
        queue = driver->roles().make_serial_queue("test queue", Platform::queue_priority_t::user_interactive);
        ASSERT_TRUE(queue);
    }

    std::unique_ptr<BackendDriver> driver;
    std::unique_ptr<Platform::SerialQueue> queue;
};

TEST_P(SerialQueueContract, RunsOneItemAtATimeInEachPostersOrderOnItsOwnThread) {
    const int posters = 4, per_poster = 500;
    // There is one list per poster. Only queue items write to it, and the test reads it only after
    // wait_until_finished, so no lock is needed.
    std::vector<std::vector<int>> seen(posters);  // only the queue's thread writes
    std::atomic<int> running{0}, overlaps{0}, off_queue{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_poster; ++i) {
                queue->post([&, p, i] {
                    // running is 1 only while a single item is inside. Any other value on entry
                    // means two items overlapped.
                    if (++running != 1) {
                        ++overlaps;
                    }
                    if (!queue->is_current()) {
                        ++off_queue;
                    }
                    seen[p].push_back(i);
                    --running;
                });
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Joining the posters only means every item is posted, not run, so this wait must succeed
    // before seen is read.
    ASSERT_TRUE(queue->wait_until_finished());
    EXPECT_FALSE(queue->is_current());
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(off_queue, 0);
    for (const std::vector<int>& list : seen) {
        ASSERT_EQ(list.size(), size_t(per_poster));
        // Each poster's items must appear as 0..499 in order. How items from different posters
        // interleave is not checked.
        for (int i = 0; i < per_poster; ++i) {
            EXPECT_EQ(list[i], i);
        }
    }
}

TEST_P(SerialQueueContract, CancelPendingDropsQueuedWorkAndLetsTheRunningItemFinish) {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> first{0}, others{0};
    // The first item signals that it has started and then blocks, so the ten items posted after it
    // are still pending when cancel_pending runs.
    queue->post([&] {
        started.set_value();
        released.wait();
        ++first;
    });
    for (int i = 0; i < 10; ++i) {
        queue->post([&] { ++others; });
    }
    // Waiting here makes sure the first item is running rather than queued. Otherwise
    // cancel_pending could drop it too and first would be 0.
    started.get_future().wait();
    queue->cancel_pending();
    // The release is sent only after the cancel, so the running item is still inside when the
    // pending work is dropped.
    release.set_value();
    ASSERT_TRUE(queue->wait_until_finished());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(others, 0);

    queue->post([&] { ++others; });  // the queue goes on serving
    ASSERT_TRUE(queue->wait_until_finished());
    EXPECT_EQ(others, 1);
}

TEST_P(SerialQueueContract, WaitUntilFinishedWaitsForTheRunningItemButNotOnItsOwnThread) {
    std::atomic<bool> done{false};
    std::promise<bool> inner;
    queue->post([&] {
        // Called from the queue's own thread, wait_until_finished must return false at once
        // instead of waiting on the item that is calling it.
        inner.set_value(queue->wait_until_finished());
        std::this_thread::sleep_for(100ms);
        done = true;
    });
    EXPECT_FALSE(inner.get_future().get());
    // From the test thread the wait must cover the 100ms sleep that follows the inner call, so
    // done is already true.
    ASSERT_TRUE(queue->wait_until_finished());
    EXPECT_TRUE(done);
}

TEST_P(SerialQueueContract, DestructionRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    // The sleeping first item keeps all 20 counters queued when reset runs, so the destructor
    // itself must run them before it returns.
    queue->post([] { std::this_thread::sleep_for(50ms); });
    for (int i = 0; i < 20; ++i) {
        queue->post([&] { ++ran; });
    }
    queue.reset();
    EXPECT_EQ(ran, 20);
}

TEST_P(SerialQueueContract, DestroyedByItsOwnWorkItFinishesTheQueueOnItsOwn) {
    // The counter and promise are shared_ptrs captured by value, so the items that run after the
    // queue's destruction use no fixture state.
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> all_done = finished->get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Platform::SerialQueue* raw = queue.get();
    // Everything is queued before the queue's own work destroys it.
    raw->post([released] { released.wait(); });
    // This item destroys the queue from its own thread. The two items queued after it must still
    // run.
    raw->post([this] { queue.reset(); });
    raw->post([ran] { ++*ran; });
    raw->post([ran, finished] {
        ++*ran;
        finished->set_value();
    });
    release.set_value();
    // The wait is bounded, so a queue that stops after its own destruction fails the test instead
    // of hanging it.
    ASSERT_EQ(all_done.wait_for(std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS))),
              std::future_status::ready);
    EXPECT_EQ(*ran, 2);
}

// Every test in the suite runs once for each name that backends_here() returns.
INSTANTIATE_TEST_SUITE_P(Backends, SerialQueueContract, ::testing::ValuesIn(backends_here()));

}  // namespace
