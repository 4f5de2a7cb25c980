#include "platform/desktop/screen_grabber.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include <libyuv/planar_functions.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/desktop/bgrx_to_nv12.h"

namespace Platform {

namespace {

// 32-bit pixels with red in bits 16 to 23: B, G, R, X in memory.
bool bgrx(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
           image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// Sorted, joined and widened to whole chroma rows (even first rows), within `height`.
std::vector<row_span_t> merged(std::vector<row_span_t> rows, uint32_t height) {
    for (row_span_t& span : rows) {
        span.first &= ~1u;
        span.end = std::min(height, span.end + (span.end & 1u));
    }
    std::sort(rows.begin(), rows.end(),
              [](const row_span_t& a, const row_span_t& b) { return a.first < b.first; });
    std::vector<row_span_t> joined;
    for (const row_span_t& span : rows) {
        if (span.first >= span.end) {
            continue;
        }
        if (!joined.empty() && span.first <= joined.back().end) {
            joined.back().end = std::max(joined.back().end, span.end);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

// The rows [top, top + count) of a rectangle `height` rows high, clipped.
row_span_t clipped_rows(int top, int count, uint32_t height) {
    const int first = std::max(top, 0), end = std::min(top + count, int(height));
    return first < end ? row_span_t{uint32_t(first), uint32_t(end)} : row_span_t{0, 0};
}

void copy_picture(const PixelBuffer& from, PixelBuffer& to) {
    for (size_t plane = 0; plane < from.plane_count(); ++plane) {
        std::memcpy(to.plane(plane), from.plane(plane), from.bytes_per_row(plane) * from.plane_height(plane));
    }
}

}  // namespace

void ScreenGrabber::CursorImageFree::operator()(XFixesCursorImage* image) const { XFree(image); }

std::unique_ptr<ScreenGrabber> ScreenGrabber::open(const std::string& x_display, std::string& error) {
    std::unique_ptr<XConnection> connection = XConnection::open(x_display, error);
    if (!connection) {
        return nullptr;
    }
    return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(connection)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)),
      shared_memory_(XShmQueryExtension(connection_->display()) != False),
      cursor_images_(false),
      image_(nullptr),
      segment_{},
      image_x_(0),
      image_y_(0),
      image_whole_(false),
      cursor_rows_{0, 0},
      canvas_whole_(false),
      scaler_(nullptr),
      scaler_key_{0, 0, 0, 0},
      pointer_known_(false),
      pointer_x_(0),
      pointer_y_(0) {
    int event_base = 0, error_base = 0;
    cursor_images_ = XFixesQueryExtension(connection_->display(), &event_base, &error_base) != False;
}

ScreenGrabber::~ScreenGrabber() {
    release_image();
    sws_freeContext(scaler_);
}

void ScreenGrabber::release_image() {
    image_whole_ = false;
    canvas_whole_ = false;
    cursor_rows_ = row_span_t{0, 0};
    if (image_ == nullptr) {
        return;
    }
    if (shared_memory_) {
        XShmDetach(connection_->display(), &segment_);
        XSync(connection_->display(), False);
        shmdt(segment_.shmaddr);
        image_->data = nullptr;  // not Xlib's to free
    }
    XDestroyImage(image_);
    image_ = nullptr;
}

bool ScreenGrabber::prepare_image(uint32_t width, uint32_t height, std::string& error) {
    if (image_ != nullptr && uint32_t(image_->width) == width && uint32_t(image_->height) == height) {
        return true;
    }
    release_image();
    if (!shared_memory_) {
        return true;  // each grab makes its own image
    }
    Display* display = connection_->display();
    const int screen = DefaultScreen(display);
    segment_ = XShmSegmentInfo{};
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                             nullptr, &segment_, width, height);
    if (image_ == nullptr) {
        error = "the X server cannot make a shared image";
        return false;
    }
    segment_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    void* address = segment_.shmid >= 0 ? shmat(segment_.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (address == reinterpret_cast<void*>(-1)) {
        if (segment_.shmid >= 0) {
            shmctl(segment_.shmid, IPC_RMID, nullptr);
        }
        XDestroyImage(image_);
        image_ = nullptr;
        error = "no shared memory for the screen image";
        return false;
    }
    segment_.shmaddr = image_->data = static_cast<char*>(address);
    segment_.readOnly = False;
    const bool attached = connection_->checked([&] { XShmAttach(display, &segment_); });
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // goes when both sides let go
    if (!attached) {
        shmdt(segment_.shmaddr);
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
        error = "the X server cannot attach the shared screen image";
        return false;
    }
    return true;
}

bool ScreenGrabber::grab(int x, int y, uint32_t width, uint32_t height, bool cursor, PixelBuffer& picture,
                         std::string& error, const std::vector<row_span_t>* changed) {
    if (width == 0 || height == 0) {
        error = "the display has no size";
        return false;
    }
    if (!prepare_image(width, height, error)) {
        return false;
    }
    if (x != image_x_ || y != image_y_) {
        image_whole_ = false;
    }
    cursor_image_t shape(cursor && cursor_images_ ? XFixesGetCursorImage(connection_->display()) : nullptr);
    pointer_known_ = shape != nullptr;
    if (shape) {
        pointer_x_ = shape->x;
        pointer_y_ = shape->y;
    }
    // Without shared memory every grab reads the whole rectangle anew.
    const bool whole = changed == nullptr || !image_whole_ || !shared_memory_;
    const std::vector<row_span_t> rows =
        whole ? std::vector<row_span_t>{{0, height}} : rows_to_grab(*changed, shape.get(), y);
    if (!grab_rows(x, y, width, rows, error)) {
        image_whole_ = false;
        return false;
    }
    if (!bgrx(*image_)) {
        error = "the screen's pixel format is not supported";
        return false;
    }
    image_x_ = x;
    image_y_ = y;
    image_whole_ = true;
    cursor_rows_ = shape ? draw_cursor(*shape, x, y) : row_span_t{0, 0};
    if (picture.width() != width || picture.height() != height) {
        canvas_whole_ = false;
        return scale(picture, error);
    }
    convert_rows(canvas_whole_ ? rows : std::vector<row_span_t>{{0, height}}, picture);
    return true;
}

bool ScreenGrabber::pointer_drawn_at(int& x, int& y) const {
    x = pointer_x_;
    y = pointer_y_;
    return pointer_known_;
}

std::vector<row_span_t> ScreenGrabber::rows_to_grab(const std::vector<row_span_t>& changed,
                                                    const XFixesCursorImage* cursor, int y) const {
    const uint32_t height = uint32_t(image_->height);
    std::vector<row_span_t> rows = changed;
    rows.push_back(cursor_rows_);
    if (cursor != nullptr) {
        rows.push_back(clipped_rows(cursor->y - cursor->yhot - y, cursor->height, height));
    }
    return merged(std::move(rows), height);
}

bool ScreenGrabber::grab_rows(int x, int y, uint32_t width, const std::vector<row_span_t>& rows,
                              std::string& error) {
    Display* display = connection_->display();
    bool grabbed = true;
    if (shared_memory_) {
        for (const row_span_t& span : rows) {
            // A band of the shared image: the server writes at the band's offset in the segment.
            XImage band = *image_;
            band.height = int(span.end - span.first);
            band.data = image_->data + size_t(span.first) * image_->bytes_per_line;
            grabbed = grabbed && XShmGetImage(display, connection_->root(), &band, x, y + int(span.first),
                                              AllPlanes) != False;
        }
    } else {
        // Each grab makes its own image of the whole rectangle.
        release_image();
        image_ = XGetImage(display, connection_->root(), x, y, width, rows.back().end, AllPlanes, ZPixmap);
        grabbed = image_ != nullptr;
    }
    if (!grabbed || !connection_->alive()) {
        error = connection_->alive() ? "the screen could not be read" : "the X server connection was lost";
        return false;
    }
    return true;
}

row_span_t ScreenGrabber::draw_cursor(const XFixesCursorImage& cursor, int x, int y) {
    // Premultiplied ARGB, one pixel per long.
    const int left = cursor.x - cursor.xhot - x, top = cursor.y - cursor.yhot - y;
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min(left + int(cursor.width), image_->width);
    const int y1 = std::min(top + int(cursor.height), image_->height);
    if (x0 >= x1 || y0 >= y1) {
        return row_span_t{0, 0};
    }
    cursor_pixels_.resize(size_t(cursor.width) * cursor.height);
    for (size_t i = 0; i < cursor_pixels_.size(); ++i) {
        cursor_pixels_[i] = uint32_t(cursor.pixels[i]);
    }
    const uint8_t* source = reinterpret_cast<const uint8_t*>(cursor_pixels_.data() +
                                                             size_t(y0 - top) * cursor.width + (x0 - left));
    uint8_t* target = reinterpret_cast<uint8_t*>(image_->data) + size_t(y0) * image_->bytes_per_line + x0 * 4;
    libyuv::ARGBBlend(source, int(cursor.width) * 4, target, image_->bytes_per_line, target,
                      image_->bytes_per_line, x1 - x0, y1 - y0);
    return row_span_t{uint32_t(y0), uint32_t(y1)};
}

void ScreenGrabber::convert_rows(const std::vector<row_span_t>& rows, PixelBuffer& picture) {
    if (!canvas_ || canvas_->width() != picture.width() || canvas_->height() != picture.height()) {
        canvas_.reset(new PixelBuffer(picture.width(), picture.height()));
    }
    const bgrx_picture_t source{reinterpret_cast<const uint8_t*>(image_->data),
                                size_t(image_->bytes_per_line), uint32_t(image_->width),
                                uint32_t(image_->height)};
    const nv12_picture_t target{canvas_->plane(0), canvas_->bytes_per_row(0), canvas_->plane(1),
                                canvas_->bytes_per_row(1)};
    for (const row_span_t& span : rows) {
        bgrx_to_nv12(source, target, span.first, span.end);
    }
    canvas_whole_ = true;
    copy_picture(*canvas_, picture);
}

bool ScreenGrabber::scale(PixelBuffer& picture, std::string& error) {
    const uint32_t key[4] = {uint32_t(image_->width), uint32_t(image_->height), picture.width(),
                             picture.height()};
    if (scaler_ == nullptr || !std::equal(key, key + 4, scaler_key_)) {
        sws_freeContext(scaler_);
        scaler_ =
            sws_getContext(image_->width, image_->height, AV_PIX_FMT_BGR0, int(picture.width()),
                           int(picture.height()), AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler_ == nullptr) {
            error = "the screen cannot be converted to that size";
            return false;
        }
        // Full-range RGB to video-range BT.709.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        std::copy(key, key + 4, scaler_key_);
    }
    const uint8_t* source[1] = {reinterpret_cast<const uint8_t*>(image_->data)};
    const int source_stride[1] = {image_->bytes_per_line};
    uint8_t* target[2] = {picture.plane(0), picture.plane(1)};
    const int target_stride[2] = {int(picture.bytes_per_row(0)), int(picture.bytes_per_row(1))};
    sws_scale(scaler_, source, source_stride, 0, image_->height, target, target_stride);
    return true;
}

}  // namespace Platform
