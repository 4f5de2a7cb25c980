// test-labels: tsan
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/src/memory_trimmer.h"
#include "test_support/eventually.h"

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
