#include "platform/headless/headless_cursor_source.h"

#include <functional>

namespace Platform {

namespace {

// What one pixel of a drawn cursor shows.
enum class ink_t { clear, black, white };

// A cursor of that size in points and pixels per point; `ink` tells each
// pixel's colour from its centre in points.
cursor_t draw_cursor(extent_t size, uint32_t scale, point_t hot_spot,
                     const std::function<ink_t(double x, double y)>& ink) {
    auto image = std::make_shared<cursor_image_t>();
    image->size = size;
    image->pixel_width = static_cast<uint32_t>(size.width) * scale;
    image->pixel_height = static_cast<uint32_t>(size.height) * scale;
    for (uint32_t row = 0; row < image->pixel_height; ++row) {
        for (uint32_t column = 0; column < image->pixel_width; ++column) {
            const ink_t pixel = ink((column + 0.5) / scale, (row + 0.5) / scale);
            const uint8_t level = pixel == ink_t::white ? 255 : 0;
            const uint8_t alpha = pixel == ink_t::clear ? 0 : 255;
            image->rgba.insert(image->rgba.end(), {level, level, level, alpha});
        }
    }
    return cursor_t{image, hot_spot};
}

// A black arrow with a white rim, its tip at the top-left, drawn at two
// pixels per point.
cursor_t arrow() {
    return draw_cursor({12, 19}, 2, {1, 1}, [](double x, double y) {
        const double edge = 0.65 * y;
        if (y > 17 || x > edge + 1) {
            return ink_t::clear;
        }
        return x > edge || y > 16 || x < 1 || y < 1.5 ? ink_t::white : ink_t::black;
    });
}

// A black text beam with serifs, one pixel per point.
cursor_t i_beam() {
    return draw_cursor({9, 18}, 1, {4, 9}, [](double x, double y) {
        const bool serif = (y < 1 || y > 17) && x > 1 && x < 8;
        return serif || (x > 4 && x < 5) ? ink_t::black : ink_t::clear;
    });
}

}  // namespace

HeadlessCursorSource::HeadlessCursorSource() : arrow_(arrow()), i_beam_(i_beam()), current_(arrow_) {}

cursor_t HeadlessCursorSource::current_cursor() {
    Pivrel::MutexLock lock(mutex_);
    return current_;
}

cursor_t HeadlessCursorSource::cursor(simulated_cursor_t name) const {
    switch (name) {
        case simulated_cursor_t::arrow:
            return arrow_;
        case simulated_cursor_t::i_beam:
            return i_beam_;
        case simulated_cursor_t::none:
            break;
    }
    return cursor_t{nullptr, {0, 0}};
}

void HeadlessCursorSource::show(const cursor_t& cursor) {
    Pivrel::MutexLock lock(mutex_);
    current_ = cursor;
}

}  // namespace Platform
