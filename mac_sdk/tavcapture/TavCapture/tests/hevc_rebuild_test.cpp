// test-labels: slow
// HEVC encoders made, fed and let go of one after another in one process,
// as the host's rebuilds make them: the memory they leave allocated stays
// flat, so does the process's resident memory, and under AddressSanitizer
// nothing leaks. The encoders run in a child process of this program, so
// that what it holds is theirs alone and the leak check sees them with the
// options it needs.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TavCapture/FFTEncoder.h"
#include "TavCapture/HostRoles.h"
#include "TavCapture/VideoToolboxEncoder.h"
#include "test_support/child_process.h"
#include "support/encoder_output.h"
#include "support/host_fixture.h"
#include "test_support/eventually.h"
#include "test_support/resident_memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#else
#define SANITIZED 0
#endif

#ifdef __SANITIZE_ADDRESS__
// libx265 3.5 drops a copy of its parameters, with copies of their strings,
// in every x265_encoder_open, and x265_param_free keeps the strings of the
// parameters libavcodec parsed: about 1.2 KB an encoder that nothing can
// free. They are told apart by the allocation's own caller: the child's
// stacks are cut to three frames, so what the open allocates deeper down
// (the encoder's buffers) still counts as a leak. A runtime that showed
// fewer frames would report these copies too: a false alarm, never a miss.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:x265_encoder_open\nleak:x265_param_parse\n";
}
#endif

namespace {

const char* const CHILD = "TAVRINE_HEVC_REBUILD_CHILD";
// The sanitizers slow the encoders down; their leak check needs only a few.
const int REBUILDS = SANITIZED ? 60 : 110;
const int WARM_UP = 10;
// Each side of the rebuilds is read this many times, after consecutive
// rebuilds, and the least reading kept: what an encoder still closing or a
// thread's cached stack holds for a moment is not growth.
const int READINGS = 5;
const int SOFTWARE_REBUILDS = 10;
// At 640x360 a hundred encoders after the warm-up leave some 720 KB
// allocated (parameter copies that libx265 never frees); the SAO buffers of
// an encoder closed with SAO off, the leak this guards against, add some
// 32 KB each.
const long HEAP_GROWTH_LIMIT_KIB = 1536;
// Resident memory, for what the heap does not show (threads, mappings); it
// varies by several megabytes from reading to reading.
const long RESIDENT_GROWTH_LIMIT_KIB = 20 * 1024;

struct memory_t {
    long heap_kib = LONG_MAX;
    long resident_kib = LONG_MAX;
};

// What the allocator holds in use and the process's resident size, once
// the memory freed has gone back to the system whatever the trimmer's timing.
memory_t memory_now() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return memory_t{long((info.uordblks + info.hblkhd) / 1024), resident_kib()};
}

void keep_least(memory_t& least, const memory_t& reading) {
    least.heap_kib = std::min(least.heap_kib, reading.heap_kib);
    least.resident_kib = std::min(least.resident_kib, reading.resident_kib);
}

// One rebuild of a display's encoder as the host does it, at a size whose
// per-encoder buffers are large enough to show: configured, started, fed
// until two frames, a key frame and the one after it, are out, let go of.
// An encoder that is not real-time holds a few frames before the first comes out.
template <class Encoder>
void rebuild(const EncoderRoles& roles, uint32_t counter, uint32_t frames) {
    Deliveries deliveries;
    auto encoder = std::make_shared<Encoder>(roles);
    encoder->setDelegate(&deliveries);
    encoder->configEcoder(640, 360, 1000, 30, false, true);
    encoder->createEncoder();
    for (uint32_t i = 0; i < frames; ++i) {
        encoder->encode(frame(640, 360, counter * frames + i));
    }
    ASSERT_TRUE(deliveries.wait_frames(2)) << counter;
    std::weak_ptr<Encoder> weak = encoder;
    encoder.reset();
    ASSERT_TRUE(eventually([&] { return weak.expired() && !deliveries.in_delivery(); }, 30000));
}

// The child's part: prints the memory after the warm-up and at the end of
// the host's own encoders' rebuilds; a few of the software encoder's follow
// for the leak check.
void run_rebuilds() {
    std::unique_ptr<Platform::Roles> roles = simulated_platform();
    ASSERT_TRUE(roles);
    memory_t warm, end;
    for (int i = 0; i < REBUILDS; ++i) {
        ASSERT_NO_FATAL_FAILURE(rebuild<VideoToolboxEncoder>(encoderRoles(*roles), uint32_t(i), 2));
        if (i >= WARM_UP - READINGS && i < WARM_UP) {
            keep_least(warm, memory_now());
        } else if (i >= REBUILDS - READINGS) {
            keep_least(end, memory_now());
        }
    }
    std::cout << "memory " << warm.heap_kib << " " << end.heap_kib << " " << warm.resident_kib << " "
              << end.resident_kib << std::endl;
    for (int i = 0; i < SOFTWARE_REBUILDS; ++i) {
        ASSERT_NO_FATAL_FAILURE(rebuild<FFTEncoder>(encoderRoles(*roles), uint32_t(i), 8));
    }
}

// The readings the child printed; false when it printed none.
bool read_memory(const std::string& output, memory_t& warm, memory_t& end) {
    const size_t at = output.find("memory ");
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream line(output.substr(at + 7));
    return bool(line >> warm.heap_kib >> end.heap_kib >> warm.resident_kib >> end.resident_kib);
}

TEST(HevcRebuilds, KeepResidentMemoryFlatAndLeakNothing) {
    if (std::getenv(CHILD) != nullptr) {
        // Ends with the test that started it, should that be stopped.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        run_rebuilds();
        return;
    }
    // Leak detection with exact stacks of three frames (the allocator's own
    // two are not shown; see the suppressions), and no other suppression file.
    std::string sanitizer = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    sanitizer += ":detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=5";
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    ChildProcess child({self, "--gtest_filter=HevcRebuilds.*"},
                       {{CHILD, "1"}, {"ASAN_OPTIONS", sanitizer}, {"LSAN_OPTIONS", ""}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait_exit(500000), 0) << child.output();
    const std::string output = child.output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    memory_t warm, end;
    ASSERT_TRUE(read_memory(output, warm, end)) << output;
    if (!SANITIZED) {
        const std::string readings = " KiB after " + std::to_string(WARM_UP) + " encoders, then after " +
                                     std::to_string(REBUILDS) + ": ";
        EXPECT_LT(end.heap_kib - warm.heap_kib, HEAP_GROWTH_LIMIT_KIB)
            << "allocated" << readings << warm.heap_kib << ", " << end.heap_kib;
        EXPECT_LT(end.resident_kib - warm.resident_kib, RESIDENT_GROWTH_LIMIT_KIB)
            << "resident" << readings << warm.resident_kib << ", " << end.resident_kib;
    }
}

}  // namespace
