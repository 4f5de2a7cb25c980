/*
 * Stamps a 32-bit counter into a picture's top-left corner as two rows of 32 black or white
 * blocks, the second row holding the counter's complement, and reads it back from luma. Reading
 * thresholds the mean of each block's middle and accepts a value only when the two rows are exact
 * complements.
 */
#include "platform/frame_counter.h"

#include <algorithm>
#include <cstring>

namespace Platform {

namespace {

const uint32_t BITS = 32;
const uint32_t MAX_BLOCK = 32;
// Halfway between black and white in either range.
const unsigned int THRESHOLD = 126;

// Index 0 is the most significant bit, so the leftmost block holds the top bit.
bool bit(uint32_t value, uint32_t index) { return ((value >> (BITS - 1 - index)) & 1u) != 0; }

// The mean luma of the inner half of block `index` in block row `row`.
unsigned int block_mean(const uint8_t* luma, size_t bytes_per_row, uint32_t size, uint32_t row,
                        uint32_t index) {
    // The mean skips each block's outer quarter on every side, which keeps edge pixels that
    // neighbouring blocks may bleed into out of it.
    const uint32_t x0 = index * size + size / 4, y0 = row * size + size / 4;
    const uint32_t side = std::max<uint32_t>(size / 2, 1);
    unsigned int sum = 0;
    for (uint32_t y = y0; y < y0 + side; ++y) {
        for (uint32_t x = x0; x < x0 + side; ++x) {
            sum += luma[y * bytes_per_row + x];
        }
    }
    return sum / (side * side);
}

}  // namespace

uint32_t frame_counter_block_size(uint32_t width, uint32_t height) {
    // A 1920x1080 picture gives min(60, 540, 32) = 32; a 100x40 picture gives 3, made even as 2;
    // anything under 64 pixels wide gives 0 and no stamp.
    const uint32_t size = std::min({width / BITS, height / 2, MAX_BLOCK}) & ~1u;
    return size >= 2 ? size : 0;
}

void stamp_frame_counter(PixelBuffer& picture, uint32_t counter) {
    const uint32_t size = frame_counter_block_size(picture.width(), picture.height());
    if (size == 0) {
        return;
    }
    for (uint32_t row = 0; row < 2; ++row) {
        const uint32_t value = row == 0 ? counter : ~counter;
        for (uint32_t y = row * size; y < (row + 1) * size; ++y) {
            uint8_t* line = picture.plane(0) + y * picture.bytes_per_row(0);
            for (uint32_t index = 0; index < BITS; ++index) {
                std::memset(line + index * size, bit(value, index) ? VIDEO_WHITE : VIDEO_BLACK, size);
            }
        }
    }
    // The blocks' chroma: size is even, so they cover whole chroma samples.
    for (uint32_t y = 0; y < size; ++y) {
        std::memset(picture.plane(1) + y * picture.bytes_per_row(1), NEUTRAL_CHROMA, BITS * size);
    }
}

bool read_frame_counter(const uint8_t* luma, size_t bytes_per_row, uint32_t width, uint32_t height,
                        uint32_t& counter) {
    const uint32_t size = frame_counter_block_size(width, height);
    if (size == 0 || luma == nullptr) {
        return false;
    }
    uint32_t rows[2] = {0, 0};
    for (uint32_t row = 0; row < 2; ++row) {
        for (uint32_t index = 0; index < BITS; ++index) {
            rows[row] = (rows[row] << 1) | (block_mean(luma, bytes_per_row, size, row, index) > THRESHOLD);
        }
    }
    // An unstamped corner that is all black or all white gives equal rows, which fail this check.
    if (rows[1] != ~rows[0]) {
        return false;
    }
    counter = rows[0];
    return true;
}

}  // namespace Platform
