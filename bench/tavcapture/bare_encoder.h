#pragma once

// Shared by the latency benchmarks: libavcodec alone, set up the way the
// capture host's compression session sets it up, the baseline the host's
// latency is measured against; percentiles, counters and the runs.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <libyuv/convert.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/sample_buffer.h"

namespace bench {

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The value below which that fraction of the latencies (ns) lie, in ms.
inline double percentile_ms(std::vector<double> latencies, double fraction) {
    std::sort(latencies.begin(), latencies.end());
    const size_t index = std::min(latencies.size() - 1, size_t(fraction * double(latencies.size())));
    return latencies[index] / 1e6;
}

inline int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int count = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max(1, std::min(count, 8));
}

// libavcodec alone, set up the way the host's session sets it up, encoding
// on the calling thread.
class BareEncoder {
public:
    BareEncoder(uint32_t width, uint32_t height, bool h265, int frame_rate, int32_t bitrate_kbps)
        : h265_(h265) {
        av_log_set_level(AV_LOG_ERROR);
        const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
        context_ = avcodec_alloc_context3(codec);
        const int threads = usable_processors();
        context_->width = int(width);
        context_->height = int(height);
        context_->pix_fmt = h265 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
        context_->time_base = AVRational{1, frame_rate};
        context_->framerate = AVRational{frame_rate, 1};
        context_->gop_size = 2 * frame_rate;
        context_->max_b_frames = 0;
        context_->flags |= AV_CODEC_FLAG_CLOSED_GOP;
        context_->bit_rate = int64_t(bitrate_kbps) * 1000;
        context_->rc_max_rate = context_->bit_rate;
        context_->rc_buffer_size = int(context_->bit_rate);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        if (h265) {
            const std::string params =
                "log-level=error:repeat-headers=1:keyint=" + std::to_string(2 * frame_rate) +
                ":open-gop=0:bframes=0:pools=" + std::to_string(threads) + ":frame-threads=1";
            av_dict_set(&options, "x265-params", params.c_str(), 0);
        } else {
            // One slice per 270 rows at most, as the host's real-time sessions.
            context_->thread_count = std::max(1, std::min(threads, int(height) / 270));
            context_->thread_type = FF_THREAD_SLICE;
            av_dict_set(&options, "profile", "high", 0);
        }
        const int opened = avcodec_open2(context_, codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw std::runtime_error("the bare encoder did not open");
        }
        frame_ = av_frame_alloc();
        frame_->format = context_->pix_fmt;
        frame_->width = context_->width;
        frame_->height = context_->height;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
    }
    ~BareEncoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    double encode(const std::shared_ptr<const Platform::PixelBuffer>& picture, int index) {
        const int64_t stamp = now_ns();
        av_frame_make_writable(frame_);
        if (h265_) {
            libyuv::NV12ToI420(picture->plane(0), int(picture->bytes_per_row(0)), picture->plane(1),
                               int(picture->bytes_per_row(1)), frame_->data[0], frame_->linesize[0],
                               frame_->data[1], frame_->linesize[1], frame_->data[2], frame_->linesize[2],
                               context_->width, context_->height);
        } else {
            for (int plane = 0; plane < 2; ++plane) {
                frame_->data[plane] = const_cast<uint8_t*>(picture->plane(size_t(plane)));
                frame_->linesize[plane] = int(picture->bytes_per_row(size_t(plane)));
            }
        }
        frame_->pts = index;
        avcodec_send_frame(context_, frame_);
        int packets = 0;
        while (avcodec_receive_packet(context_, packet_) == 0) {
            ++packets;
            av_packet_unref(packet_);
        }
        if (packets != 1) {
            throw std::runtime_error("the bare encoder held a frame back");
        }
        return double(now_ns() - stamp);
    }

private:
    const bool h265_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The counters and label of a run timed by per-frame latencies (ns).
inline void report_latencies(benchmark::State& state, const std::vector<double>& latencies, bool h265) {
    state.counters["p50_ms"] = percentile_ms(latencies, 0.50);
    state.counters["p99_ms"] = percentile_ms(latencies, 0.99);
    state.SetLabel(std::string(h265 ? "HEVC" : "H.264") + ", " + std::to_string(usable_processors()) +
                   " cores");
}

// Runs at 720p and 1080p in both codecs (arguments width, height, HEVC),
// `frames` iterations of one frame each, timed by their latency.
inline void latency_runs(benchmark::internal::Benchmark* benchmark, int frames) {
    for (int h265 : {0, 1}) {
        benchmark->Args({1280, 720, h265})->Args({1920, 1080, h265});
    }
    benchmark->Iterations(frames)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace bench
