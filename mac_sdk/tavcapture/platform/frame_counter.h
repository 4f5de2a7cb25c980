#ifndef TAVCAPTURE_PLATFORM_FRAME_COUNTER_H
#define TAVCAPTURE_PLATFORM_FRAME_COUNTER_H

#include <cstddef>
#include <cstdint>

#include "platform/sample_buffer.h"

namespace Platform {

// A simulated screen stamps each picture with its frame number, so that the
// number can be read back from the picture after lossy encoding: in the
// top-left corner, a row of 32 square blocks holds the number, most
// significant bit first (white 1, black 0), and the row below holds its
// complement, which tells a readable stamp from a damaged one.

// The side of one block in pixels: the largest even size up to 32 for which
// both rows fit the picture; 0 when the picture is too small for a stamp.
uint32_t frame_counter_block_size(uint32_t width, uint32_t height);

// Stamps the picture (bi-planar 4:2:0), the blocks without colour.
void stamp_frame_counter(PixelBuffer& picture, uint32_t counter);

// Reads the stamp from a picture's luma plane, full or video range; false
// when the picture is too small or the rows disagree.
bool read_frame_counter(const uint8_t* luma, size_t bytes_per_row, uint32_t width, uint32_t height,
                        uint32_t& counter);

}  // namespace Platform

#endif
