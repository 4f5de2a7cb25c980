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

namespace {

using Platform::MemoryTrimmer;

// Long enough for a trim that should not come to have come.
void quiet_spell() { std::this_thread::sleep_for(3 * MemoryTrimmer::DELAY); }

TEST(MemoryTrimmer, TrimsOnceWhenTheLastOpenEncoderHasClosedAndNeverWhileOneIsOpen) {
    MemoryTrimmer trimmer;
    trimmer.encoder_closed();  // none open: nothing to wait for
    trimmer.encoder_opened();
    trimmer.encoder_opened();
    quiet_spell();
    trimmer.encoder_closed();
    quiet_spell();
    EXPECT_EQ(trimmer.trims(), 0u);  // one is still open

    trimmer.encoder_closed();
    EXPECT_TRUE(eventually([&] { return trimmer.trims() == 1; }, 10000));
    quiet_spell();
    EXPECT_EQ(trimmer.trims(), 1u);

    // An encoder that opens before the delay is over puts the trim off.
    trimmer.encoder_opened();
    trimmer.encoder_closed();
    trimmer.encoder_opened();
    quiet_spell();
    EXPECT_EQ(trimmer.trims(), 1u);
    trimmer.encoder_closed();
    EXPECT_TRUE(eventually([&] { return trimmer.trims() == 2; }, 10000));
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
    ASSERT_TRUE(eventually([&] { return trimmer.trims() == 1; }, 10000));
    EXPECT_LT(resident_kib(), before_kib - 32 * 1024) << before_kib << " KiB before the trim";
}

TEST(MemoryTrimmer, EndsAtOnceWithATrimPending) {
    const auto begin = std::chrono::steady_clock::now();
    {
        MemoryTrimmer trimmer;
        trimmer.encoder_opened();
        trimmer.encoder_closed();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, MemoryTrimmer::DELAY);
}

}  // namespace
