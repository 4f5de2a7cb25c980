#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_PICTURE_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_PICTURE_H

#include <cstdint>

#include "platform/sample_buffer.h"

namespace Platform {

// Where to draw the pointer, in the picture's pixels, and how many pixels
// make one point.
struct pointer_mark_t {
    double x;
    double y;
    double scale;
};

// Draws frame `counter` of a simulated screen into a bi-planar 4:2:0
// video-range picture: grey bands that scroll to the right and a coloured
// square that wanders, both moving with the counter; the pointer when one is
// given; and the frame-counter stamp on top.
void draw_headless_picture(PixelBuffer& picture, uint32_t counter, const pointer_mark_t* pointer);

}  // namespace Platform

#endif
