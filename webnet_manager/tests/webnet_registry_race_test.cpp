// test-labels: tsan
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/eventually.h"
#include "webnet_registry.h"

namespace {

// Readers take snapshots while one writer appends and removes sessions
// across the first buffer's capacity. Sessions are appended in array order
// and removed from the front, so every consistent snapshot is one run of
// consecutive sessions; a torn one is not.
TEST(RegistryRace, ReadersOnlyEverSeeConsistentSnapshots) {
    WebnetRegistry registry;
    const int total = 3000;
    std::vector<std::unique_ptr<webnet_connection_t>> owned;
    std::vector<webnet_connection_t*> sessions;
    for (int i = 0; i < total; ++i) {
        owned.push_back(std::make_unique<webnet_connection_t>());
        owned.back()->access_key = static_cast<uint32_t>(i + 1);
        sessions.push_back(owned.back().get());
    }
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<long> snapshots{0};
    std::atomic<int> started{0};

    auto reader = [&] {
        std::vector<webnet_connection_t*> out;
        ++started;
        while (!done) {
            if (!registry.snapshot(out)) {
                continue;
            }
            ++snapshots;
            auto first = std::find(sessions.begin(), sessions.end(), out.front());
            const bool run = first != sessions.end() &&
                             static_cast<size_t>(sessions.end() - first) >= out.size() &&
                             std::equal(out.begin(), out.end(), first);
            if (!run) {
                ++torn;
            }
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back(reader);
    }

    // The readers take snapshots all along, in both buffers.
    bool interleaved = eventually([&] { return started == 2; });
    int front = 0;
    for (int i = 0; i < total; ++i) {
        registry.append(std::move(owned[i]), false);
        // Keep up to 300 registered, so the snapshot crosses into buffer 1.
        if (i - front >= 300 || (i % 7 == 0 && front < i)) {
            registry.remove(sessions[front++]);
        }
        if (interleaved && i % 100 == 0) {
            const long taken = snapshots;
            interleaved = eventually([&] { return snapshots > taken; });
        }
    }
    done = true;
    for (std::thread& thread : readers) {
        thread.join();
    }
    EXPECT_TRUE(interleaved) << "the readers did not take snapshots all along";
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(registry.buffer_index(), 1u);
    // The registry deletes registered and removed sessions alike.
}

}  // namespace
