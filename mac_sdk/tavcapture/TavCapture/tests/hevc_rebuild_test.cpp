// HEVC encoders made, fed and let go of one after another in one process,
// as the host's rebuilds make them: the process's resident memory stays
// flat, and under AddressSanitizer nothing leaks. The encoders run in a
// child process of this program, so that what it holds is theirs alone and
// the leak check sees them with the options it needs.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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
const int REBUILDS = SANITIZED ? 60 : 1000;
const int WARM_UP = 20;
const int SOFTWARE_REBUILDS = 20;
const long GROWTH_LIMIT_KIB = 20 * 1024;

// The resident size once the encoders' memory has had time to go back.
long quiet_resident_kib() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return resident_kib();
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

// The child's part: prints the resident sizes after the warm-up and at the
// end of the host's own encoders' rebuilds; a few of the software encoder's
// follow for the leak check.
void run_rebuilds() {
    std::unique_ptr<Platform::Roles> roles = simulated_platform();
    ASSERT_TRUE(roles);
    long warm_kib = 0;
    for (int i = 0; i < REBUILDS; ++i) {
        ASSERT_NO_FATAL_FAILURE(rebuild<VideoToolboxEncoder>(encoderRoles(*roles), uint32_t(i), 2));
        if (i + 1 == WARM_UP) {
            warm_kib = quiet_resident_kib();
        }
    }
    std::cout << "resident " << warm_kib << " " << quiet_resident_kib() << std::endl;
    for (int i = 0; i < SOFTWARE_REBUILDS; ++i) {
        ASSERT_NO_FATAL_FAILURE(rebuild<FFTEncoder>(encoderRoles(*roles), uint32_t(i), 8));
    }
}

// The two sizes the child printed; false when it printed none.
bool read_sizes(const std::string& output, long& warm_kib, long& end_kib) {
    const size_t at = output.find("resident ");
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream line(output.substr(at + 9));
    return bool(line >> warm_kib >> end_kib);
}

TEST(HevcRebuilds, KeepResidentMemoryFlatAndLeakNothing) {
    if (std::getenv(CHILD) != nullptr) {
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
    EXPECT_EQ(child.wait_exit(600000), 0) << child.output();
    const std::string output = child.output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    long warm_kib = 0, end_kib = 0;
    ASSERT_TRUE(read_sizes(output, warm_kib, end_kib)) << output;
    if (!SANITIZED) {
        EXPECT_LT(end_kib - warm_kib, GROWTH_LIMIT_KIB)
            << warm_kib << " KiB after " << WARM_UP << " encoders, " << end_kib << " KiB after " << REBUILDS;
    }
}

}  // namespace
