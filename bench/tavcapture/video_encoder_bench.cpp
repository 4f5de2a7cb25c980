// Host processing latency per frame: from a frame's capture stamp to the
// encoded frame handed on by the encoder (where the capture host passes it to
// the session manager), for VideoToolboxEncoder and, in the same run, for a
// bare libavcodec encode of the same frames with the same settings on the
// calling thread. Frames are offered at 60 a second; a frame that is late
// waits for the previous one to come out, so the figures are the processing
// time without queueing. Counters: p50 and p99 in milliseconds of both, and
// their ratios (host / bare). Run it on two cores: taskset -c 0,1.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "TavCapture/EncoderDelegate.h"
#include "TavCapture/VideoToolboxEncoder.h"
#include "platform/frame_counter.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

const int FRAMES = 180;
const int WARM_UP = 10;
const int PICTURES = 16;
const int FRAME_RATE = 60;
const int32_t BITRATE_KBPS = 6000;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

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

// Offers the frames at the frame rate, each after the previous has come out;
// `encode` returns when frame i has come out and gives its latency in ns.
template <typename Encode>
std::vector<double> run_frames(Encode encode) {
    std::vector<double> latencies;
    auto due = Clock::now();
    for (int i = 0; i < FRAMES + WARM_UP; ++i) {
        std::this_thread::sleep_until(due);
        const double latency = encode(i);
        if (i >= WARM_UP) {
            latencies.push_back(latency);
        }
        due = std::max(due + std::chrono::microseconds(1000000 / FRAME_RATE), Clock::now());
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

double percentile_ms(const std::vector<double>& sorted, double fraction) {
    const size_t index = std::min(sorted.size() - 1, size_t(fraction * double(sorted.size())));
    return sorted[index] / 1e6;
}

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

std::vector<double> host_latencies(const std::vector<std::shared_ptr<const Platform::PixelBuffer>>& pictures,
                                   uint32_t width, uint32_t height, bool h265) {
    Platform::Settings settings;
    settings.backend = Platform::SIMULATED_BACKEND;
    std::string error;
    std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
    if (!roles) {
        throw std::runtime_error(error);
    }
    Receiver receiver;
    auto encoder = std::make_shared<VideoToolboxEncoder>(*roles);
    encoder->setDelegate(&receiver);
    encoder->configEcoder(int32_t(width), int32_t(height), BITRATE_KBPS, FRAME_RATE, false, h265);
    encoder->createEncoder();
    std::vector<double> latencies = run_frames([&](int i) {
        auto sample = std::make_shared<Platform::SampleBuffer>();
        sample->image = pictures[size_t(i) % pictures.size()];
        const int64_t stamp = now_ns();
        sample->presentation_time = Platform::media_time_t::make(stamp, 1000000000);
        encoder->encode(sample);
        return double(receiver.wait_for(i + 1) - stamp);
    });
    encoder->syncDestroy();
    return latencies;
}

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int count = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max(1, std::min(count, 8));
}

// libavcodec alone, set up the way the host's session sets it up.
std::vector<double> bare_latencies(const std::vector<std::shared_ptr<const Platform::PixelBuffer>>& pictures,
                                   uint32_t width, uint32_t height, bool h265) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const int threads = usable_processors();
    context->width = int(width);
    context->height = int(height);
    context->pix_fmt = h265 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    context->time_base = AVRational{1, FRAME_RATE};
    context->framerate = AVRational{FRAME_RATE, 1};
    context->gop_size = 2 * FRAME_RATE;
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    context->bit_rate = int64_t(BITRATE_KBPS) * 1000;
    context->rc_max_rate = context->bit_rate;
    context->rc_buffer_size = int(context->bit_rate);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    if (h265) {
        const std::string params =
            "log-level=error:repeat-headers=1:keyint=" + std::to_string(2 * FRAME_RATE) +
            ":open-gop=0:bframes=0:pools=" + std::to_string(threads) + ":frame-threads=1";
        av_dict_set(&options, "x265-params", params.c_str(), 0);
    } else {
        context->thread_count = threads;
        context->thread_type = FF_THREAD_SLICE;
        av_dict_set(&options, "profile", "high", 0);
    }
    if (avcodec_open2(context, codec, &options) < 0) {
        throw std::runtime_error("the bare encoder did not open");
    }
    av_dict_free(&options);
    AVFrame* frame = av_frame_alloc();
    frame->format = context->pix_fmt;
    frame->width = context->width;
    frame->height = context->height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<double> latencies = run_frames([&](int i) {
        const int64_t stamp = now_ns();
        const Platform::PixelBuffer& picture = *pictures[size_t(i) % pictures.size()];
        av_frame_make_writable(frame);
        if (h265) {
            libyuv::NV12ToI420(picture.plane(0), int(picture.bytes_per_row(0)), picture.plane(1),
                               int(picture.bytes_per_row(1)), frame->data[0], frame->linesize[0],
                               frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2],
                               int(width), int(height));
        } else {
            for (int plane = 0; plane < 2; ++plane) {
                frame->data[plane] = const_cast<uint8_t*>(picture.plane(size_t(plane)));
                frame->linesize[plane] = int(picture.bytes_per_row(size_t(plane)));
            }
        }
        frame->pts = i;
        avcodec_send_frame(context, frame);
        int packets = 0;
        while (avcodec_receive_packet(context, packet) == 0) {
            ++packets;
            av_packet_unref(packet);
        }
        if (packets != 1) {
            throw std::runtime_error("the bare encoder held a frame back");
        }
        return double(now_ns() - stamp);
    });
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return latencies;
}

void BM_FrameLatency(benchmark::State& state) {
    const uint32_t width = uint32_t(state.range(0));
    const uint32_t height = uint32_t(state.range(1));
    const bool h265 = state.range(2) != 0;
    const auto pictures = make_pictures(width, height);
    std::vector<double> host;
    std::vector<double> bare;
    for (auto _ : state) {
        bare = bare_latencies(pictures, width, height, h265);
        host = host_latencies(pictures, width, height, h265);
    }
    state.counters["host_p50_ms"] = percentile_ms(host, 0.50);
    state.counters["host_p99_ms"] = percentile_ms(host, 0.99);
    state.counters["bare_p50_ms"] = percentile_ms(bare, 0.50);
    state.counters["bare_p99_ms"] = percentile_ms(bare, 0.99);
    state.counters["ratio_p50"] = percentile_ms(host, 0.50) / percentile_ms(bare, 0.50);
    state.counters["ratio_p99"] = percentile_ms(host, 0.99) / percentile_ms(bare, 0.99);
    state.counters["interval_ms"] = 1000.0 / FRAME_RATE;
    state.SetLabel(std::string(h265 ? "HEVC " : "H.264 ") + std::to_string(width) + "x" +
                   std::to_string(height) + ", " + std::to_string(usable_processors()) + " cores");
}

BENCHMARK(BM_FrameLatency)
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
