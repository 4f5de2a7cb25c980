/*
 * Converts interleaved linear PCM between 32-bit float and 16-bit signed integer samples that
 * share one rate and channel count. create checks both formats through sample_type. convert_buffer
 * reads each sample into a float, where int16 maps to [-1, 1), and writes it back in the output
 * type, so float to float and int16 to int16 take the same path.
 */
#include "platform/audio_converter.h"

#include <cmath>
#include <cstring>

namespace Platform {

namespace {

enum class sample_t { unsupported, float32, int16 };

// Interleaved, packed linear PCM in host byte order, one sample per channel and frame.
sample_t sample_type(const audio_stream_format_t& format) {
    // Big-endian or planar data would need byte swaps or separate channel buffers, so either flag
    // rules the format out.
    const uint32_t layout = AUDIO_FORMAT_FLAG_BIG_ENDIAN | AUDIO_FORMAT_FLAG_NON_INTERLEAVED;
    // Each frame must be one packet holding one sample per channel: stereo 16-bit gives 4 bytes
    // per frame and per packet.
    if (format.format_id != AUDIO_FORMAT_LINEAR_PCM || (format.format_flags & layout) != 0 ||
        format.frames_per_packet != 1 || format.channels_per_frame == 0 ||
        format.bytes_per_packet != format.bytes_per_frame ||
        format.bytes_per_frame != format.channels_per_frame * (format.bits_per_channel / 8) ||
        !(format.sample_rate > 0)) {
        return sample_t::unsupported;
    }
    if ((format.format_flags & AUDIO_FORMAT_FLAG_FLOAT) != 0 && format.bits_per_channel == 32) {
        return sample_t::float32;
    }
    if ((format.format_flags & AUDIO_FORMAT_FLAG_SIGNED_INTEGER) != 0 && format.bits_per_channel == 16) {
        return sample_t::int16;
    }
    return sample_t::unsupported;
}

// Full scale maps to the 16-bit range; louder samples are clipped.
int16_t to_int16(float sample) {
    // Scaling by 32768 keeps -1.0 exact at -32768; +1.0 gives 32768, which the clamp turns into
    // 32767.
    const float scaled = std::nearbyint(sample * 32768.0f);
    return static_cast<int16_t>(scaled >= 32767.0f ? 32767.0f : scaled <= -32768.0f ? -32768.0f : scaled);
}

float read_sample(const unsigned char* at, sample_t type) {
    if (type == sample_t::float32) {
        float value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    int16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value / 32768.0f;
}

void write_sample(unsigned char* at, sample_t type, float value) {
    if (type == sample_t::float32) {
        std::memcpy(at, &value, sizeof(value));
        return;
    }
    const int16_t sample = to_int16(value);
    std::memcpy(at, &sample, sizeof(sample));
}

}  // namespace

audio_status_t AudioConverter::create(const audio_stream_format_t& from, const audio_stream_format_t& to,
                                      std::unique_ptr<AudioConverter>& converter) {
    // Only the sample encoding may change: 48 kHz stereo float can become 48 kHz stereo int16, but
    // never 44.1 kHz or mono.
    if (sample_type(from) == sample_t::unsupported || sample_type(to) == sample_t::unsupported ||
        from.sample_rate != to.sample_rate || from.channels_per_frame != to.channels_per_frame) {
        return AUDIO_FORMAT_NOT_SUPPORTED;
    }
    converter.reset(new AudioConverter(from, to));
    return AUDIO_NO_ERROR;
}

audio_status_t AudioConverter::convert_buffer(const void* input, uint32_t input_size, void* output,
                                              uint32_t& output_size) const {
    // A partial frame is refused; a null input is accepted only with size zero, which converts
    // nothing.
    if (input_size % from_.bytes_per_frame != 0 || (input == nullptr && input_size != 0)) {
        return AUDIO_BAD_INPUT_SIZE;
    }
    const uint32_t frames = input_size / from_.bytes_per_frame;
    // The product is taken in 64 bits so a large frame count cannot wrap past the check;
    // output_size is read as the room available and rewritten as the bytes used.
    if (uint64_t(frames) * to_.bytes_per_frame > output_size || (output == nullptr && frames != 0)) {
        return AUDIO_BAD_OUTPUT_SIZE;
    }
    const sample_t in_type = sample_type(from_);
    const sample_t out_type = sample_type(to_);
    const uint32_t samples = frames * from_.channels_per_frame;
    const uint32_t in_step = from_.bits_per_channel / 8;
    const uint32_t out_step = to_.bits_per_channel / 8;
    const auto* in = static_cast<const unsigned char*>(input);
    auto* out = static_cast<unsigned char*>(output);
    for (uint32_t i = 0; i < samples; ++i) {
        write_sample(out + i * out_step, out_type, read_sample(in + i * in_step, in_type));
    }
    output_size = frames * to_.bytes_per_frame;
    return AUDIO_NO_ERROR;
}

}  // namespace Platform
