// Host processing latency per frame: from a frame's capture stamp to the
// encoded frame handed on by the encoder (where the capture host passes it to
// the session manager), for VideoToolboxEncoder (BM_Host) and, in the same
// run, for a bare libavcodec encode of the same frames with the same settings
// on the calling thread (BM_Bare). Frames are offered at 60 a second; a frame
// that is late waits for the previous one to come out, so the figures are
// processing time without queueing. Each iteration is one frame, timed by its
// latency; counters p50_ms and p99_ms. Run it on two cores: taskset -c 0,1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TavCapture/EncoderDelegate.h"
#include "TavCapture/HostRoles.h"
#include "TavCapture/VideoToolboxEncoder.h"
#include "platform/frame_counter.h"
#include "platform/platform.h"
#include "bare_encoder.h"
#include "ratio_reporter.h"

namespace {

using bench::BareEncoder;
using bench::now_ns;
using bench::usable_processors;
using Clock = std::chrono::steady_clock;

const int FRAMES = 180;
const int WARM_UP = 10;
const int PICTURES = 16;
const int FRAME_RATE = 60;
const int32_t BITRATE_KBPS = 6000;

// Screen-like pictures: a fixed texture, bands that scroll and a square that
// moves, with the frame counter's stamp.
std::vector<std::shared_ptr<const Platform::PixelBuffer>> make_pictures(uint32_t width, uint32_t height) {
    std::vector<std::shared_ptr<const Platform::PixelBuffer>> pictures;
    uint32_t seed = 12345;
    std::vector<uint8_t> texture(size_t(width) * height);
    for (uint8_t& value : texture) {
        seed = seed * 1103515245 + 12345;
        value = uint8_t((seed >> 16) & 0x1F);
    }
    for (int i = 0; i < PICTURES; ++i) {
        auto picture = std::make_shared<Platform::PixelBuffer>(width, height);
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* row = picture->plane(0) + y * picture->bytes_per_row(0);
            for (uint32_t x = 0; x < width; ++x) {
                const bool square = x - 50 * uint32_t(i) < 200 && y - 20 * uint32_t(i) < 200;
                row[x] =
                    square ? 200 : uint8_t(40 + (x / 8 + 6 * uint32_t(i)) % 120 + texture[y * width + x]);
            }
        }
        std::memset(picture->plane(1), 128, picture->bytes_per_row(1) * picture->plane_height(1));
        Platform::stamp_frame_counter(*picture, uint32_t(i));
        pictures.push_back(picture);
    }
    return pictures;
}

// Offers frames at the frame rate, each once the previous has come out.
class Pacer {
public:
    void wait() {
        std::this_thread::sleep_until(due_);
        due_ = std::max(due_ + std::chrono::microseconds(1000000 / FRAME_RATE), Clock::now());
    }

private:
    Clock::time_point due_ = Clock::now();
};

// Takes the frames the encoder hands on and notes when each came.
class Receiver : public EncoderDelegate {
public:
    void didEncoder(TCEncoder*, const uint8_t*, int32_t, bool, bool isVideoHeader) override {
        if (isVideoHeader) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++frames_;
        last_ns_ = now_ns();
        changed_.notify_all();
    }
    // When frame `count` (1-based) came.
    int64_t wait_for(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_ >= count; })) {
            throw std::runtime_error("the encoder delivered nothing");
        }
        return last_ns_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int frames_ = 0;
    int64_t last_ns_ = 0;
};

// VideoToolboxEncoder on the simulated platform.
class HostEncoder {
public:
    HostEncoder(uint32_t width, uint32_t height, bool h265) {
        Platform::Settings settings;
        settings.backend = Platform::SIMULATED_BACKEND;
        std::string error;
        roles_ = Platform::create_roles(settings, error);
        if (!roles_) {
            throw std::runtime_error(error);
        }
        encoder_ = std::make_shared<VideoToolboxEncoder>(encoderRoles(*roles_));
        encoder_->setDelegate(&receiver_);
        encoder_->configEcoder(int32_t(width), int32_t(height), BITRATE_KBPS, FRAME_RATE, false, h265);
        encoder_->createEncoder();
    }
    ~HostEncoder() { encoder_->syncDestroy(); }

    // Frame `index` (from 0) of the session; its latency in ns.
    double encode(const std::shared_ptr<const Platform::PixelBuffer>& picture, int index) {
        auto sample = std::make_shared<Platform::SampleBuffer>();
        sample->image = picture;
        const int64_t stamp = now_ns();
        sample->presentation_time = Platform::media_time_t::make(stamp, 1000000000);
        encoder_->encode(sample);
        return double(receiver_.wait_for(index + 1) - stamp);
    }

private:
    std::unique_ptr<Platform::Roles> roles_;
    Receiver receiver_;
    std::shared_ptr<VideoToolboxEncoder> encoder_;
};

// One frame per iteration, timed by its latency, after a few frames of warm-up.
template <typename Encoder>
void frame_latency(benchmark::State& state) {
    const uint32_t width = uint32_t(state.range(0));
    const uint32_t height = uint32_t(state.range(1));
    const bool h265 = state.range(2) != 0;
    const auto pictures = make_pictures(width, height);
    Encoder encoder(width, height, h265);
    Pacer pacer;
    int index = 0;
    for (; index < WARM_UP; ++index) {
        pacer.wait();
        encoder.encode(pictures[size_t(index) % pictures.size()], index);
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        pacer.wait();
        const double latency = encoder.encode(pictures[size_t(index) % pictures.size()], index);
        ++index;
        latencies.push_back(latency);
        state.SetIterationTime(latency / 1e9);
    }
    bench::report_latencies(state, latencies, h265);
}

void BM_Host(benchmark::State& state) { frame_latency<HostEncoder>(state); }
// The bare encoder with this benchmark's settings.
class PlainEncoder : public BareEncoder {
public:
    PlainEncoder(uint32_t width, uint32_t height, bool h265)
        : BareEncoder(width, height, h265, FRAME_RATE, BITRATE_KBPS) {}
};

void BM_Bare(benchmark::State& state) { frame_latency<PlainEncoder>(state); }

void sizes(benchmark::internal::Benchmark* benchmark) { bench::latency_runs(benchmark, FRAMES); }

BENCHMARK(BM_Bare)->Apply(sizes);
BENCHMARK(BM_Host)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN_WITH_RATIOS({"BM_Host", "BM_Bare"});
