// Time per 5 ms frame of AudioEncoder::encode (chunks of one frame, packets
// to a delegate) against the bare opus_encode of the same frame with the
// same settings, taken in turns in the same run; p50 and p99 of each and
// their ratios.
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "TavCapture/AudioEncoder.h"
#include "platform/platform.h"

namespace {

using clock_type = std::chrono::steady_clock;

class Sink : public AudioEncoderDelegate {
public:
    // Counts the bytes of every packet the encoder hands over, so the run can report a mean packet
    // size; DoNotOptimize keeps the data pointer in use so the callback's work is not dropped.
    void audioEncoderDidEncoder(AudioEncoder* /*encoder*/, const uint8_t* data, int32_t len) override {
        benchmark::DoNotOptimize(data);
        bytes += size_t(len);
    }
    size_t bytes = 0;
};

// One second of a chord, 16-bit stereo, as the capture delivers it.
std::vector<uint8_t> music() {
    // Four bytes per sample pair (two 16-bit channels) times 48000 pairs is one second at 48 kHz.
    std::vector<uint8_t> pcm(48000 * 4);
    for (size_t i = 0; i < 48000; ++i) {
        const double t = double(i) / 48000.0;
        // Three sines of amplitude 8000 sum to at most 24000, inside the int16_t range, so the
        // cast never wraps; both channels get the same value.
        const int16_t value = int16_t(8000 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 554 * t) +
                                              std::sin(2 * M_PI * 659 * t)));
        std::memcpy(&pcm[i * 4], &value, 2);
        std::memcpy(&pcm[i * 4 + 2], &value, 2);
    }
    return pcm;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Nearest-rank index clamped to the last element: with 20000 values, 0.99 gives index 19800.
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

OpusEncoder* bare_encoder() {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (encoder != nullptr) {
        opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
        opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_NARROWBAND));
        opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(160000));
    }
    return encoder;
}

void BM_OpusFrame(benchmark::State& state) {
    Platform::Settings settings;
    settings.backend = Platform::SIMULATED_BACKEND;
    std::string error;
    std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
    OpusEncoder* bare = bare_encoder();
    if (!roles || bare == nullptr) {
        state.SkipWithError("no encoder");
        return;
    }
    AudioEncoder encoder(roles->system_log);
    Sink sink;
    encoder.setDelegate(&sink);
    encoder.open();
    const std::vector<uint8_t> pcm = music();
    // Whole frames in the second of audio; the chunk offset wraps at this count so the 20000
    // iterations replay the same second.
    const size_t frames = pcm.size() / AudioEncoder::FRAME_BYTES;
    std::vector<double> ours;
    std::vector<double> theirs;
    int16_t samples[AudioEncoder::FRAME_BYTES / 2];
    uint8_t packet[AudioEncoder::MAX_PACKET_BYTES];
    size_t frame = 0;
    for (auto _ : state) {
        const uint8_t* chunk = pcm.data() + (frame++ % frames) * AudioEncoder::FRAME_BYTES;
        auto start = clock_type::now();
        // Our encoder is timed between start and middle and the bare call between middle and end,
        // in the same iteration, so both see the same cache and clock conditions.
        encoder.encode(chunk, AudioEncoder::FRAME_BYTES);
        auto middle = clock_type::now();
        // opus_encode takes opus_int16 samples, so the chunk is copied into an int16_t array
        // rather than reinterpreted in place.
        std::memcpy(samples, chunk, sizeof(samples));
        benchmark::DoNotOptimize(
            opus_encode(bare, samples, AudioEncoder::FRAME_SIZE, packet, sizeof(packet)));
        auto end = clock_type::now();
        ours.push_back(std::chrono::duration<double, std::nano>(middle - start).count());
        theirs.push_back(std::chrono::duration<double, std::nano>(end - middle).count());
    }
    opus_encoder_destroy(bare);
    const double ours_p50 = percentile(ours, 0.50), ours_p99 = percentile(ours, 0.99);
    const double bare_p50 = percentile(theirs, 0.50), bare_p99 = percentile(theirs, 0.99);
    state.counters["encoder_p50_ns"] = ours_p50;
    state.counters["encoder_p99_ns"] = ours_p99;
    state.counters["bare_p50_ns"] = bare_p50;
    state.counters["bare_p99_ns"] = bare_p99;
    // A bare percentile of zero yields a ratio of 0 instead of a division by zero.
    state.counters["ratio_p50"] = bare_p50 > 0 ? ours_p50 / bare_p50 : 0;
    state.counters["ratio_p99"] = bare_p99 > 0 ? ours_p99 / bare_p99 : 0;
    // Mean bytes delivered to the sink per encode call.
    state.counters["packet_bytes"] = double(sink.bytes) / double(ours.size());
}
// A fixed iteration count gives every run the same number of samples for its percentiles.
BENCHMARK(BM_OpusFrame)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
