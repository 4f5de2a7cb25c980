#ifndef TEST_SUPPORT_AUDIO_DECODER_H
#define TEST_SUPPORT_AUDIO_DECODER_H

// Decodes Opus packets with libopus, as a controller would, and measures a
// tone in what comes out.

#include <cstddef>
#include <cstdint>
#include <vector>

struct OpusDecoder;

class AudioDecoder {
public:
    // 48 kHz stereo.
    AudioDecoder();
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Appends the packet's interleaved samples; false when libopus refuses it.
    bool decode(const uint8_t* data, size_t size);
    const std::vector<int16_t>& samples() const { return samples_; }

private:
    OpusDecoder* decoder_;
    std::vector<int16_t> samples_;
};

// One channel's sound from frame `first` on, `frames` long.
struct tone_t {
    // Root mean square, in 16-bit units.
    double rms = 0;
    // The share of the power that lies at the frequency, 0 to 1.
    double share = 0;
};
tone_t measure_tone(const std::vector<int16_t>& interleaved, unsigned channels, unsigned channel,
                    size_t first, size_t frames, double frequency, double sample_rate = 48000.0);

#endif
