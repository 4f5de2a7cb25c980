// test-labels: tsan
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/memory_trimmer.h"
#include "test_support/eventually.h"
#include "test_support/resident_memory.h"
#include "test_support/wait_limits.h"

namespace {

using Platform::MemoryTrimmer;

using namespace std::chrono_literals;

// A delay no test run reaches: the tests end it themselves.
constexpr std::chrono::milliseconds NEVER = std::chrono::hours(1);

int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Long enough for the trimmer's thread to act on what it was told.
void quiet_spell() { std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200))); }

TEST(MemoryTrimmer, TrimsOnceWhenTheLastOpenEncoderHasClosedAndNeverWhileOneIsOpen) {
    MemoryTrimmer trimmer(NEVER);
    trimmer.encoder_closed();  // none open: nothing to wait for
    trimmer.end_delay();
    quiet_spell();
    EXPECT_EQ(trimmer.trims(), 0u);

    trimmer.encoder_opened();
    trimmer.encoder_opened();
    trimmer.encoder_closed();
    trimmer.end_delay();
    quiet_spell();
    EXPECT_EQ(trimmer.trims(), 0u);  // one is still open

    trimmer.encoder_closed();
    trimmer.end_delay();
    EXPECT_TRUE(eventually([&] { return trimmer.trims() == 1; }));
    trimmer.end_delay();
    quiet_spell();
    EXPECT_EQ(trimmer.trims(), 1u);

    // An encoder that opens before the delay is over puts the trim off.
    trimmer.encoder_opened();
    trimmer.encoder_closed();
    trimmer.encoder_opened();
    trimmer.end_delay();
    quiet_spell();
    EXPECT_EQ(trimmer.trims(), 1u);
    trimmer.encoder_closed();
    trimmer.end_delay();
    EXPECT_TRUE(eventually([&] { return trimmer.trims() == 2; }));
}

TEST(MemoryTrimmer, TrimsOnItsOwnOnceTheDelayHasPassed) {
    const std::chrono::milliseconds delay = 100ms;
    MemoryTrimmer trimmer(delay);
    trimmer.encoder_opened();
    const auto closed = std::chrono::steady_clock::now();
    trimmer.encoder_closed();
    ASSERT_TRUE(eventually([&] { return trimmer.trims() == 1; }));
    EXPECT_GE(ms_since(closed), delay.count());
}

TEST(MemoryTrimmer, GivesTheMemoryFreedInTheMiddleOfTheHeapBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
    MemoryTrimmer trimmer;
    // 64 MB in small blocks, all freed but the last, which keeps the freed
    // ones from the top of the heap, where the C library would give them back itself.
    const size_t COUNT = 6400, SIZE = 10000;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < COUNT; ++i) {
        blocks.emplace_back(new char[SIZE]);
        std::memset(blocks.back().get(), 1, SIZE);
    }
    for (size_t i = 0; i + 1 < COUNT; ++i) {
        blocks[i].reset();
    }
    const long before_kib = resident_kib();
    trimmer.encoder_opened();
    trimmer.encoder_closed();
    ASSERT_TRUE(eventually([&] { return trimmer.trims() == 1; }));
    EXPECT_LT(resident_kib(), before_kib - 32 * 1024) << before_kib << " KiB before the trim";
}

TEST(MemoryTrimmer, EndsAtOnceWithATrimPending) {
    const std::chrono::milliseconds delay = 60s;
    const auto begin = std::chrono::steady_clock::now();
    {
        MemoryTrimmer trimmer(delay);
        trimmer.encoder_opened();
        trimmer.encoder_closed();
    }
    EXPECT_LT(ms_since(begin), (delay / 2).count());
}

}  // namespace
