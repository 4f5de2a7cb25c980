#ifndef TAVCAPTURE_PLATFORM_AUDIO_CONVERTER_H
#define TAVCAPTURE_PLATFORM_AUDIO_CONVERTER_H

#include <cstdint>
#include <memory>

#include "platform/audio_devices.h"

namespace Platform {

// Converts interleaved linear PCM between sample types (32-bit float and
// signed 16-bit, host byte order) at one rate and channel count, without
// resampling. Keeps no state between calls, so one converter may serve one
// thread at a time.
class AudioConverter {
public:
    // A converter between the two formats; AUDIO_FORMAT_NOT_SUPPORTED when it
    // cannot convert between them.
    static audio_status_t create(const audio_stream_format_t& from, const audio_stream_format_t& to,
                                 std::unique_ptr<AudioConverter>& converter);

    // Converts whole frames of input into the output, whose capacity in bytes
    // `output_size` gives and then receives the bytes written.
    // AUDIO_BAD_INPUT_SIZE for input that is not whole frames,
    // AUDIO_BAD_OUTPUT_SIZE when the output is too small.
    audio_status_t convert_buffer(const void* input, uint32_t input_size, void* output,
                                  uint32_t& output_size) const;

private:
    AudioConverter(const audio_stream_format_t& from, const audio_stream_format_t& to)
        : from_(from), to_(to) {}

    const audio_stream_format_t from_;
    const audio_stream_format_t to_;
};

}  // namespace Platform

#endif
