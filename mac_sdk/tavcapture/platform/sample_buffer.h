#ifndef TAVCAPTURE_PLATFORM_SAMPLE_BUFFER_H
#define TAVCAPTURE_PLATFORM_SAMPLE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Platform {

// The four characters "420v": 8-bit bi-planar 4:2:0 in video range (luma 16
// to 235), a full luma plane and a half-size plane of interleaved Cb, Cr.
const uint32_t PIXEL_FORMAT_420V = 0x34323076;
// Video-range luma of black and white, and the chroma of grey.
const uint8_t VIDEO_BLACK = 16;
const uint8_t VIDEO_WHITE = 235;
const uint8_t NEUTRAL_CHROMA = 128;

// A colour standard of pictures: primaries, transfer function or YCbCr matrix.
enum class color_standard_t {
    unspecified,
    itu_r_709_2,
};

// A time as a fraction: value / timescale seconds. Valid when the timescale
// is above zero.
struct media_time_t {
    int64_t value;
    int32_t timescale;

    static media_time_t make(int64_t value, int32_t timescale) { return media_time_t{value, timescale}; }
    static media_time_t invalid() { return media_time_t{0, 0}; }
    bool valid() const { return timescale > 0; }
    double seconds() const { return valid() ? double(value) / double(timescale) : 0.0; }
};

// One picture in memory. The bytes may be written by whoever made it until
// it is handed on; after that it is only read.
class PixelBuffer {
public:
    // A bi-planar 4:2:0 picture; the chroma plane has half the width and
    // height, rounded up.
    PixelBuffer(uint32_t width, uint32_t height, uint32_t pixel_format = PIXEL_FORMAT_420V);
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t pixel_format() const { return pixel_format_; }
    size_t plane_count() const { return 2; }
    uint8_t* plane(size_t index) { return storage_.data() + offset(index); }
    const uint8_t* plane(size_t index) const { return storage_.data() + offset(index); }
    size_t bytes_per_row(size_t index) const;
    size_t plane_height(size_t index) const;

private:
    size_t offset(size_t index) const { return index == 0 ? 0 : bytes_per_row(0) * plane_height(0); }

    const uint32_t width_;
    const uint32_t height_;
    const uint32_t pixel_format_;
    std::vector<uint8_t> storage_;
};

// One captured frame: its picture, which may be missing, and when it was
// captured. Whoever holds the sample keeps its picture.
struct SampleBuffer {
    std::shared_ptr<const PixelBuffer> image;
    media_time_t presentation_time;
};

}  // namespace Platform

#endif
