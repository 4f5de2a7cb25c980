#include "platform/codec/annexb.h"

namespace Platform {

namespace {

// The NAL unit types of the parameter sets.
const uint8_t H264_SPS = 7;
const uint8_t H264_PPS = 8;
const uint8_t HEVC_VPS = 32;
const uint8_t HEVC_SPS = 33;
const uint8_t HEVC_PPS = 34;

// The position just after the next 00 00 01 at or after `from`, or `size`.
size_t after_start_code(const uint8_t* data, size_t size, size_t from) {
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i + 3;
        }
    }
    return size;
}

}  // namespace

std::vector<nal_unit_t> split_annexb(const uint8_t* data, size_t size) {
    std::vector<nal_unit_t> units;
    size_t begin = after_start_code(data, size, 0);
    while (begin < size) {
        const size_t next = after_start_code(data, size, begin);
        size_t end = next == size ? size : next - 3;
        // Zeros before a start code belong to it (the four-byte form) or pad the unit.
        while (end > begin && next != size && data[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            units.push_back(nal_unit_t{data + begin, end - begin});
        }
        begin = next;
    }
    return units;
}

size_t parameter_set_count(video_codec_t codec) { return codec == video_codec_t::hevc ? 3 : 2; }

int parameter_set_slot(video_codec_t codec, const nal_unit_t& unit) {
    if (unit.size == 0) {
        return -1;
    }
    if (codec == video_codec_t::hevc) {
        const uint8_t type = (unit.data[0] >> 1) & 0x3F;
        return type >= HEVC_VPS && type <= HEVC_PPS ? int(type - HEVC_VPS) : -1;
    }
    const uint8_t type = unit.data[0] & 0x1F;
    return type == H264_SPS || type == H264_PPS ? int(type - H264_SPS) : -1;
}

}  // namespace Platform
