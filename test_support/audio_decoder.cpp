/*
 * Wraps a libopus decoder at 48 kHz stereo that appends each packet's interleaved samples, and
 * measures with the Goertzel algorithm how much of one channel's energy lies at a given frequency.
 */
#include "test_support/audio_decoder.h"

#include <opus/opus.h>

#include <cmath>

namespace {

const int SAMPLE_RATE = 48000;
const int CHANNELS = 2;
// The longest packet Opus has: 120 ms.
const int MAX_FRAMES = SAMPLE_RATE * 120 / 1000;

}  // namespace

AudioDecoder::AudioDecoder() {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(SAMPLE_RATE, CHANNELS, &error);
    if (error != OPUS_OK) {
        decoder_ = nullptr;
    }
}

AudioDecoder::~AudioDecoder() {
    if (decoder_ != nullptr) {
        opus_decoder_destroy(decoder_);
    }
}

bool AudioDecoder::decode(const uint8_t* data, size_t size) {
    if (decoder_ == nullptr) {
        return false;
    }
    // 5760 frames × 2 channels = 11520 values, room for the longest packet.
    std::vector<int16_t> pcm(size_t(MAX_FRAMES) * CHANNELS);
    // The last argument asks for no forward error correction; the result is frames per channel, or
    // negative on error.
    const int frames = opus_decode(decoder_, data, opus_int32(size), pcm.data(), MAX_FRAMES, 0);
    if (frames < 0) {
        return false;
    }
    // A 20 ms packet yields 960 frames, so 1920 values are appended.
    samples_.insert(samples_.end(), pcm.begin(), pcm.begin() + size_t(frames) * CHANNELS);
    return true;
}

tone_t measure_tone(const std::vector<int16_t>& interleaved, unsigned channels, unsigned channel,
                    size_t first, size_t frames, double frequency, double sample_rate) {
    tone_t tone;
    if (frames == 0 || (first + frames) * channels > interleaved.size()) {
        return tone;
    }
    // Goertzel: the power of one frequency, against the power of all.
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / sample_rate);
    double previous = 0, before = 0, energy = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double x = interleaved[(first + i) * channels + channel];
        energy += x * x;
        const double current = x + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    const double power = previous * previous + before * before - coefficient * previous * before;
    tone.rms = std::sqrt(energy / double(frames));
    // For a pure sine at the frequency with amplitude A over N frames, power is about (AN/2)² and
    // energy about NA²/2, so share comes to 1.
    tone.share = energy > 0 ? 2.0 * power / (double(frames) * energy) : 0.0;
    return tone;
}
