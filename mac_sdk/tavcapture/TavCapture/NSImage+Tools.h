#ifndef TAVCAPTURE_TAVCAPTURE_NSIMAGE_TOOLS_H
#define TAVCAPTURE_TAVCAPTURE_NSIMAGE_TOOLS_H

#include <cstdint>
#include <vector>

#include "platform/cursor_source.h"

// A bitmap of 8-bit red, green, blue and alpha samples, not premultiplied,
// rows top first, width × 4 bytes per row.
struct bitmap_image_rep_t {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// The image drawn into a new transparent bitmap of one pixel per point,
// its size in points truncated, whatever the image's own pixel density: the
// image is placed at the origin (the bottom-left corner) and copied, so what
// passes the bitmap's top or right edge is cut. False when a side is below 1.
bool bitmapImageRepresentation(const Platform::cursor_image_t& image, bitmap_image_rep_t& bitmap);

// The bitmap as PNG file bytes; the same bitmap always gives the same bytes.
// Empty when it cannot be encoded.
std::vector<unsigned char> pngRepresentation(const bitmap_image_rep_t& bitmap);

#endif
