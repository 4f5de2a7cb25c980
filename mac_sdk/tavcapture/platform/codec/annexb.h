#ifndef TAVCAPTURE_PLATFORM_CODEC_ANNEXB_H
#define TAVCAPTURE_PLATFORM_CODEC_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/compression_session.h"

namespace Platform {

struct nal_unit_t {
    const uint8_t* data;
    size_t size;
};

// The NAL units of a stream in start-code form (00 00 01 or 00 00 00 01
// before each), without their start codes; empty units are skipped.
std::vector<nal_unit_t> split_annexb(const uint8_t* data, size_t size);

// How many parameter sets a stream of the codec has: 3 (VPS, SPS, PPS) or 2
// (SPS, PPS).
size_t parameter_set_count(video_codec_t codec);

// The position of the unit in a format description's parameter sets, or -1
// when it is not a parameter set.
int parameter_set_slot(video_codec_t codec, const nal_unit_t& unit);

}  // namespace Platform

#endif
