#ifndef TAVCAPTURE_PLATFORM_DESKTOP_BGRX_TO_NV12_H
#define TAVCAPTURE_PLATFORM_DESKTOP_BGRX_TO_NV12_H

#include <cstddef>
#include <cstdint>

namespace Platform {

// A picture of 32-bit pixels, B, G, R, X in memory, full range.
struct bgrx_picture_t {
    const uint8_t* pixels;
    size_t bytes_per_row;
    uint32_t width;
    uint32_t height;
};

// A bi-planar 4:2:0 picture of the same size: a luma plane and a plane of
// interleaved Cb, Cr with half the width and height, rounded up.
struct nv12_picture_t {
    uint8_t* luma;
    size_t luma_bytes_per_row;
    uint8_t* chroma;
    size_t chroma_bytes_per_row;
};

// Converts rows [first_row, end_row) of the picture to video-range BT.709
// NV12 at the same size; each chroma sample is the colour of the 2x2 pixels
// it covers (an odd last row or column counts twice). `first_row` is made
// even and `end_row` is rounded up to even (or the height), so whole chroma
// rows are written. Runs the processor's widest vector unit it knows.
void bgrx_to_nv12(const bgrx_picture_t& source, const nv12_picture_t& target, uint32_t first_row,
                  uint32_t end_row);

// The same without vector instructions, for comparison.
void bgrx_to_nv12_plain(const bgrx_picture_t& source, const nv12_picture_t& target, uint32_t first_row,
                        uint32_t end_row);

}  // namespace Platform

#endif
