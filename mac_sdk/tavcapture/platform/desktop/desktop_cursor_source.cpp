/*
 * Reads the X server's current cursor through XFixes and converts it to a straight-alpha RGBA
 * image with its hotspot. create opens the X connection before constructing the source.
 * current_cursor holds the mutex for the whole call and rebuilds the image only when none is
 * cached or the server's cursor serial changed; otherwise it returns the cached cursor_t.
 */
#include "platform/desktop/desktop_cursor_source.h"

#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace Platform {

namespace {

// One colour channel of a premultiplied pixel, divided by its alpha.
uint8_t straight(unsigned long premultiplied, unsigned long alpha) {
    // Rounds to nearest and clamps to 255: premultiplied 128 at alpha 128 gives (32640 + 64) / 128
    // = 255. The caller must pass a nonzero alpha.
    return uint8_t(std::min(255ul, (premultiplied * 255 + alpha / 2) / alpha));
}

// XFixes gives premultiplied 0xAARRGGBB values in longs.
std::shared_ptr<const cursor_image_t> rgba_image(const XFixesCursorImage& cursor) {
    auto image = std::make_shared<cursor_image_t>();
    image->size = extent_t{double(cursor.width), double(cursor.height)};
    image->pixel_width = cursor.width;
    image->pixel_height = cursor.height;
    // The zero fill leaves fully transparent pixels as 0,0,0,0, so the loop writes only pixels
    // with alpha, which also keeps straight from dividing by zero.
    image->rgba.resize(size_t(cursor.width) * cursor.height * 4, 0);
    for (size_t i = 0; i < size_t(cursor.width) * cursor.height; ++i) {
        const unsigned long argb = cursor.pixels[i];
        const unsigned long alpha = (argb >> 24) & 0xff;
        if (alpha != 0) {
            uint8_t* pixel = &image->rgba[i * 4];
            pixel[0] = straight((argb >> 16) & 0xff, alpha);
            pixel[1] = straight((argb >> 8) & 0xff, alpha);
            pixel[2] = straight(argb & 0xff, alpha);
            pixel[3] = uint8_t(alpha);
        }
    }
    return image;
}

}  // namespace

std::shared_ptr<DesktopCursorSource> DesktopCursorSource::create(const std::string& x_display,
                                                                 std::string& error) {
    std::unique_ptr<XConnection> connection = XConnection::open(x_display, error);
    if (!connection) {
        return nullptr;
    }
    return std::shared_ptr<DesktopCursorSource>(new DesktopCursorSource(std::move(connection)));
}

DesktopCursorSource::DesktopCursorSource(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)),
      xfixes_(connection_->has_extension(XFIXES_NAME)),
      serial_(0),
      last_{nullptr, {0, 0}} {}

cursor_t DesktopCursorSource::current_cursor() {
    Pivrel::MutexLock lock(mutex_);
    // Without XFixes no request is made; either way a null result clears the serial and the cache,
    // so the next readable cursor is converted afresh.
    XFixesCursorImage* cursor = xfixes_ ? XFixesGetCursorImage(connection_->display()) : nullptr;
    if (cursor == nullptr) {
        serial_ = 0;
        last_ = cursor_t{nullptr, {0, 0}};
        return last_;
    }
    // The empty-image check covers the first call and any call after a failed read.
    if (!last_.image || cursor->cursor_serial != serial_) {
        serial_ = cursor->cursor_serial;
        last_ = cursor_t{rgba_image(*cursor), {double(cursor->xhot), double(cursor->yhot)}};
    }
    // The reply is freed on both paths; the converted image holds its own copy of the pixels.
    XFree(cursor);
    return last_;
}

}  // namespace Platform
