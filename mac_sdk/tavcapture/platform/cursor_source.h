#ifndef TAVCAPTURE_PLATFORM_CURSOR_SOURCE_H
#define TAVCAPTURE_PLATFORM_CURSOR_SOURCE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/display_service.h"

namespace Platform {

// An image as the system keeps it: a size in points, which may be
// fractional, and its pixels, of which a point may hold several.
struct cursor_image_t {
    extent_t size;
    uint32_t pixel_width;
    uint32_t pixel_height;
    // 8-bit red, green, blue and alpha per pixel, not premultiplied; rows top first.
    std::vector<uint8_t> rgba;
};

// The system's current cursor.
struct cursor_t {
    // Null when the system gives no image.
    std::shared_ptr<const cursor_image_t> image;
    // From the image's top-left corner, in points.
    point_t hot_spot;
};

// The cursor the system shows now, whatever the application. Thread-safe.
class CursorSource {
public:
    virtual ~CursorSource() = default;

    virtual cursor_t current_cursor() = 0;
};

}  // namespace Platform

#endif
