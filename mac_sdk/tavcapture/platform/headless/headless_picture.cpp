/*
 * Paints the simulated screen into a 420v picture in layers, each drawn over the ones before it.
 * The bands fill both planes, then come the square and the optional pointer, and last the
 * frame-counter stamp. Rectangles are given in luma pixels and clipped to the picture, while
 * chroma is filled at half resolution.
 */
#include "platform/headless/headless_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/frame_counter.h"

namespace Platform {

namespace {

// The wandering square's colour: an orange.
const uint8_t SQUARE_LUMA = 150;
const uint8_t SQUARE_CB = 60;
const uint8_t SQUARE_CR = 200;
// The pointer mark's side in points: a white square in a black frame.
const double POINTER_SIDE = 12.0;

// Fills a rectangle of the luma plane, clipped to the picture; a rectangle
// outside it fills nothing.
void fill_luma(PixelBuffer& picture, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t value) {
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, picture.width());
    y1 = std::min<int64_t>(y1, picture.height());
    // Only x needs this check, because the memset length would otherwise be negative; an empty y
    // range simply runs no rows.
    if (x1 <= x0) {
        return;  // wholly left or right of the picture
    }
    for (int64_t y = y0; y < y1; ++y) {
        std::memset(picture.plane(0) + y * picture.bytes_per_row(0) + x0, value, size_t(x1 - x0));
    }
}

// Fills the chroma of a rectangle given in luma pixels, clipped.
void fill_chroma(PixelBuffer& picture, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t cb,
                 uint8_t cr) {
    const int64_t columns = int64_t(picture.bytes_per_row(1) / 2), rows = int64_t(picture.plane_height(1));
    // Halving rounds the start down and the end up, so a rectangle from x 3 to 8 covers chroma
    // columns 1 to 3 and no edge pixel keeps its old colour.
    for (int64_t y = std::max<int64_t>(y0 / 2, 0); y < std::min<int64_t>((y1 + 1) / 2, rows); ++y) {
        uint8_t* line = picture.plane(1) + y * picture.bytes_per_row(1);
        for (int64_t x = std::max<int64_t>(x0 / 2, 0); x < std::min<int64_t>((x1 + 1) / 2, columns); ++x) {
            line[2 * x] = cb;
            line[2 * x + 1] = cr;
        }
    }
}

void draw_bands(PixelBuffer& picture, uint32_t counter) {
    // With black 16 and white 235 the period is 438 pixels, one rise and one fall of the grey
    // ramp.
    const uint32_t period = 2 * (VIDEO_WHITE - VIDEO_BLACK);
    uint8_t* first = picture.plane(0);
    for (uint32_t x = 0; x < picture.width(); ++x) {
        // Each frame shifts the wave 4 pixels to the right. The phase folds into a luma ramp from
        // 16 up to 234 and back, so at counter 1 and x 0 the phase is 434 and the luma is 19.
        const uint32_t phase = (x + period - (4 * counter) % period) % period;
        first[x] = uint8_t(VIDEO_BLACK + (phase < period / 2 ? phase : period - 1 - phase));
    }
    // Every row repeats the first one, so the bands run vertically.
    for (uint32_t y = 1; y < picture.height(); ++y) {
        std::memcpy(picture.plane(0) + y * picture.bytes_per_row(0), first, picture.width());
    }
    std::memset(picture.plane(1), NEUTRAL_CHROMA, picture.bytes_per_row(1) * picture.plane_height(1));
}

void draw_square(PixelBuffer& picture, uint32_t counter) {
    // The side is a quarter of the height, at least 2, rounded down to even, and positions are
    // made even too so the square covers whole chroma samples. At 1920x1080 the side is 270 and
    // room_x is 1650, so frame 300 puts x at 1800 % 1650 = 150.
    const int64_t side = std::max<int64_t>(picture.height() / 4, 2) & ~int64_t(1);
    const int64_t room_x = std::max<int64_t>(int64_t(picture.width()) - side, 1);
    const int64_t room_y = std::max<int64_t>(int64_t(picture.height()) - side, 1);
    const int64_t x = (int64_t(counter) * 6) % room_x & ~int64_t(1);
    const int64_t y = (int64_t(counter) * 4) % room_y & ~int64_t(1);
    fill_luma(picture, x, y, x + side, y + side, SQUARE_LUMA);
    fill_chroma(picture, x, y, x + side, y + side, SQUARE_CB, SQUARE_CR);
}

void draw_pointer(PixelBuffer& picture, const pointer_mark_t& pointer) {
    // At scale 2 the side is 24 and the border 4, leaving a white 16 by 16 square inside a black
    // frame. Neutral chroma keeps both grey.
    const int64_t side = std::max<int64_t>(int64_t(std::lround(POINTER_SIDE * pointer.scale)), 4);
    const int64_t border = std::max<int64_t>(side / 6, 1);
    const int64_t x = int64_t(std::floor(pointer.x)), y = int64_t(std::floor(pointer.y));
    fill_luma(picture, x, y, x + side, y + side, VIDEO_BLACK);
    fill_luma(picture, x + border, y + border, x + side - border, y + side - border, VIDEO_WHITE);
    fill_chroma(picture, x, y, x + side, y + side, NEUTRAL_CHROMA, NEUTRAL_CHROMA);
}

}  // namespace

void draw_headless_picture(PixelBuffer& picture, uint32_t counter, const pointer_mark_t* pointer) {
    draw_bands(picture, counter);
    draw_square(picture, counter);
    if (pointer != nullptr) {
        draw_pointer(picture, *pointer);
    }
    // The stamp goes on last so that no other layer covers it.
    stamp_frame_counter(picture, counter);
}

}  // namespace Platform
