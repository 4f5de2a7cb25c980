// Time per 1080p frame of the desktop backend's grab (shared-memory image,
// cursor, BT.709 video-range NV12) against a bare XShmGetImage of the same
// rectangle converted by libyuv's ARGBToNV12 (BT.601, the fastest path the
// library offers) and by libswscale with the same BT.709 settings, taken in
// turns in the same run on a private Xvfb; p50 and p99 of each and their
// ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/desktop/screen_grabber.h"
#include "platform/testing/bare_x_grab.h"
#include "test_support/private_x_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
// Matches the 1920x1080 screen the private X server is started with.
const int WIDTH = 1920, HEIGHT = 1080;

// Takes the vector by value so sorting leaves the caller's samples alone, then picks index
// floor(share × n) clamped to n − 1; with 300 samples, 0.50 gives index 150 and 0.99 gives index
// 297. An empty set yields 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// Each stage is opened only if the one before succeeded; the skip message comes from the server
// when it failed to start, otherwise from error.
void BM_CaptureFrame1080p(benchmark::State& state) {
    PrivateXServer server("1920x1080x24");
    std::unique_ptr<BareXGrab> bare =
        server.started() ? BareXGrab::open(server.name(), WIDTH, HEIGHT) : nullptr;
    std::string error;
    std::unique_ptr<Platform::ScreenGrabber> grabber =
        bare ? Platform::ScreenGrabber::open(server.name(), error) : nullptr;
    if (!grabber) {
        state.SkipWithError(server.started() ? error.c_str() : server.error().c_str());
        return;
    }
    bare->paint_bands();
    Platform::PixelBuffer ours_picture(WIDTH, HEIGHT), yuv_picture(WIDTH, HEIGHT), sws_picture(WIDTH, HEIGHT);
    // Source and destination sizes are equal, so this only converts BGR0 to NV12 without scaling,
    // and the filter choice does not resize anything.
    SwsContext* scaler = sws_getContext(WIDTH, HEIGHT, AV_PIX_FMT_BGR0, WIDTH, HEIGHT, AV_PIX_FMT_NV12,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, BT.709 video-range NV12 out; brightness 0 and contrast and saturation of
    // 1 << 16 (1.0 in 16.16 fixed point) leave the picture otherwise unchanged.
    sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    std::vector<double> ours, with_libyuv, with_swscale;
    for (auto _ : state) {
        // The three paths run back to back in the same order each iteration, each timed on its
        // own, so they see the same load.
        const auto start = clock_type::now();
        grabber->grab(0, 0, WIDTH, HEIGHT, true, ours_picture, error);
        const auto ours_end = clock_type::now();
        const uint8_t* pixels = bare->grab();
        libyuv::ARGBToNV12(pixels, bare->stride(), yuv_picture.plane(0), int(yuv_picture.bytes_per_row(0)),
                           yuv_picture.plane(1), int(yuv_picture.bytes_per_row(1)), WIDTH, HEIGHT);
        const auto yuv_end = clock_type::now();
        // Grabbed again so the swscale timing includes its own capture, just as the libyuv timing
        // does.
        pixels = bare->grab();
        const int stride = bare->stride();
        uint8_t* planes[2] = {sws_picture.plane(0), sws_picture.plane(1)};
        const int strides[2] = {int(sws_picture.bytes_per_row(0)), int(sws_picture.bytes_per_row(1))};
        sws_scale(scaler, &pixels, &stride, 0, HEIGHT, planes, strides);
        const auto sws_end = clock_type::now();
        // Samples are stored in microseconds, matching the _us counter names.
        ours.push_back(std::chrono::duration<double, std::micro>(ours_end - start).count());
        with_libyuv.push_back(std::chrono::duration<double, std::micro>(yuv_end - ours_end).count());
        with_swscale.push_back(std::chrono::duration<double, std::micro>(sws_end - yuv_end).count());
    }
    sws_freeContext(scaler);
    bare.reset();
    const double p50 = percentile(ours, 0.50), p99 = percentile(ours, 0.99);
    const double yuv50 = percentile(with_libyuv, 0.50), yuv99 = percentile(with_libyuv, 0.99);
    const double sws50 = percentile(with_swscale, 0.50), sws99 = percentile(with_swscale, 0.99);
    state.counters["capture_p50_us"] = p50;
    state.counters["capture_p99_us"] = p99;
    state.counters["bare_libyuv_p50_us"] = yuv50;
    state.counters["bare_libyuv_p99_us"] = yuv99;
    state.counters["bare_swscale_p50_us"] = sws50;
    state.counters["bare_swscale_p99_us"] = sws99;
    // A ratio above 1 means the backend's grab is slower than the bare path; 0 stands in when the
    // bare percentile is 0.
    state.counters["ratio_libyuv_p50"] = yuv50 > 0 ? p50 / yuv50 : 0;
    state.counters["ratio_libyuv_p99"] = yuv99 > 0 ? p99 / yuv99 : 0;
    state.counters["ratio_swscale_p50"] = sws50 > 0 ? p50 / sws50 : 0;
    state.counters["ratio_swscale_p99"] = sws99 > 0 ? p99 / sws99 : 0;
}
// A fixed 300 iterations, so every p99 comes from index 297 of 300 samples.
BENCHMARK(BM_CaptureFrame1080p)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

// The standard main is enough here, since the ratios are reported as counters rather than by the
// ratio reporter.
BENCHMARK_MAIN();
