#include "platform/sample_buffer.h"

namespace Platform {

PixelBuffer::PixelBuffer(uint32_t width, uint32_t height, uint32_t pixel_format)
    : width_(width), height_(height), pixel_format_(pixel_format) {
    storage_.resize(bytes_per_row(0) * plane_height(0) + bytes_per_row(1) * plane_height(1));
}

size_t PixelBuffer::bytes_per_row(size_t index) const {
    // The chroma plane holds one Cb, Cr pair per two pixels.
    return index == 0 ? width_ : 2 * ((size_t(width_) + 1) / 2);
}

size_t PixelBuffer::plane_height(size_t index) const {
    return index == 0 ? height_ : (size_t(height_) + 1) / 2;
}

}  // namespace Platform
