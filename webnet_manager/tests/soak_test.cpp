// test-labels: tsan serial slow
// A bounded soak: the session manager on all three transports while eight
// controllers on raw TCP, WebSocket and ENet keep connecting, logging in,
// changing video parameters, streaming and leaving, and the host sends video
// and audio throughout. Afterwards no session is left and memory is flat.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/control_steps.h"
#include "test_support/eventually.h"
#include "test_support/loopback.h"
#include "test_support/manager_fixture.h"
#include "test_support/test_controller.h"
#include "webnet_manager_impl.h"

#ifdef __SANITIZE_ADDRESS__
// A quarantine of freed memory small enough that its filling up in the second
// half is not taken for growth (the default holds 256 MiB).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

using transport_t = TestController::transport_t;
using clock_type = std::chrono::steady_clock;

std::atomic<uint64_t> fake_seconds{1000};

Pivrel::MonotonicTime fake_clock() { return Pivrel::MonotonicTime(fake_seconds.load(), 0); }

// Resident memory of this process in kilobytes.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

int soak_seconds() {
    const char* value = std::getenv("TAVRINE_SOAK_SECONDS");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 20;
}

class SoakTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        manager.set_clock(fake_clock);
        ASSERT_TRUE(manager.init(&control, all_transports_params(ports_)));
    }

    void TearDown() override {
        manager.exit();
        ManagerFixture::TearDown();
    }

    // The host's side: video (a key frame now and then) and audio until told to stop.
    void stream(const std::atomic<bool>& stop) {
        const std::vector<unsigned char> frame(1500, 0x5A);
        for (unsigned long long pts = 0; !stop; ++pts) {
            manager.send_video_data(frame.data(), static_cast<unsigned int>(frame.size()), pts, 0,
                                    pts % 10 == 0);
            manager.send_audio_data(frame.data(), 200, pts, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // One controller's visit; false at the first step that failed.
    bool visit(transport_t transport, int round) {
        auto controller = TestController::connect(transport, ports_[static_cast<int>(transport)]);
        if (!controller) {
            return false;
        }
        const uint32_t key = controller->login();
        if (key == 0 || !open_channels(*controller, key) || !video_params(*controller, 1 + round % 2) ||
            capture_start(*controller) != 1 || data_start(*controller, {all_on()}).empty()) {
            return false;
        }
        bytes_t body;
        if (!controller->wait_message(0x62, body)) {
            return false;
        }
        // Half the visits leave politely, the others just drop the connection.
        if (round % 2 == 0) {
            return !data_stop(*controller, {all_on()}).empty() && capture_stop(*controller) != -1;
        }
        return true;
    }

    size_t registered() {
        return manager.read_registry([](const WebnetRegistry& registry) {
            size_t count = 0;
            registry.for_each([&count](const webnet_connection_t*) { ++count; });
            return count;
        });
    }
    size_t pending_deletions() {
        return manager.read_registry(
            [](const WebnetRegistry& registry) { return registry.pending_deletions(); });
    }

    ControlHost control;
    WebnetManagerImpl manager;
    unsigned short ports_[3] = {};
};

TEST_F(SoakTest, EightControllersOnAllTransportsComeAndGoWhileTheHostStreams) {
    const auto start = clock_type::now();
    const auto end = start + std::chrono::seconds(soak_seconds());
    const auto halfway = start + (end - start) / 2;
    std::atomic<bool> stop{false};
    std::thread streamer([this, &stop] { stream(stop); });

    std::atomic<int> visits{0};
    std::atomic<int> failures{0};
    std::atomic<long> halfway_kb{0};
    std::vector<std::thread> controllers;
    for (int i = 0; i < 8; ++i) {
        controllers.emplace_back([&, i] {
            const auto transport = static_cast<transport_t>(i % 3);
            for (int round = i; clock_type::now() < end; ++round) {
                if (visit(transport, round)) {
                    ++visits;
                } else {
                    ++failures;
                }
                if (i == 0 && halfway_kb == 0 && clock_type::now() >= halfway) {
                    halfway_kb = resident_kb();
                }
            }
        });
    }
    for (std::thread& controller : controllers) {
        controller.join();
    }
    stop = true;
    streamer.join();

    EXPECT_GE(visits.load(), 8);
    EXPECT_EQ(failures.load(), 0);
    // Every visit has closed its connections; the last closes may still be
    // on their way. Only once all are handled has every removed session its
    // deletion time, which the clock then passes.
    EXPECT_TRUE(eventually([this] { return registered() == 0; })) << registered() << " sessions left";
    fake_seconds += WebnetRegistry::DELETION_DELAY + 1;
    EXPECT_TRUE(eventually([this] { return pending_deletions() == 0; }))
        << pending_deletions() << " removed sessions not freed";
    // What the second half of the run added stays within what allocator
    // caches and the sanitizer's own bookkeeping account for.
    const long growth_kb = resident_kb() - halfway_kb.load();
    EXPECT_LT(growth_kb, 64 * 1024) << "resident memory grew by " << growth_kb << " KiB in the second half";
}

}  // namespace
