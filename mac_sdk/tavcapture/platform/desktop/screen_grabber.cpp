#include "platform/desktop/screen_grabber.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include <libyuv/planar_functions.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace Platform {

namespace {

// 32-bit pixels with red in bits 16 to 23: B, G, R, X in memory.
bool bgrx(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
           image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

}  // namespace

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
      scaler_(nullptr),
      scaler_key_{0, 0, 0, 0} {
    int event_base = 0, error_base = 0;
    cursor_images_ = XFixesQueryExtension(connection_->display(), &event_base, &error_base) != False;
}

ScreenGrabber::~ScreenGrabber() {
    release_image();
    sws_freeContext(scaler_);
}

void ScreenGrabber::release_image() {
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

bool ScreenGrabber::grab_image(int x, int y, uint32_t width, uint32_t height, std::string& error) {
    if (width == 0 || height == 0 || !prepare_image(width, height, error)) {
        if (error.empty()) {
            error = "the display has no size";
        }
        return false;
    }
    Display* display = connection_->display();
    bool grabbed = false;
    if (shared_memory_) {
        grabbed = XShmGetImage(display, connection_->root(), image_, x, y, AllPlanes) != False;
    } else {
        release_image();
        image_ = XGetImage(display, connection_->root(), x, y, width, height, AllPlanes, ZPixmap);
        grabbed = image_ != nullptr;
    }
    if (!grabbed || !connection_->alive()) {
        error = connection_->alive() ? "the screen could not be read" : "the X server connection was lost";
        return false;
    }
    if (!bgrx(*image_)) {
        error = "the screen's pixel format is not supported";
        return false;
    }
    return true;
}

bool ScreenGrabber::grab(int x, int y, uint32_t width, uint32_t height, bool cursor, PixelBuffer& picture,
                         std::string& error) {
    if (!grab_image(x, y, width, height, error)) {
        return false;
    }
    if (cursor && cursor_images_) {
        draw_cursor(x, y);
    }
    return convert(picture, error);
}

void ScreenGrabber::draw_cursor(int x, int y) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->display());
    if (cursor == nullptr) {
        return;
    }
    // Premultiplied ARGB, one pixel per long.
    const int left = cursor->x - cursor->xhot - x, top = cursor->y - cursor->yhot - y;
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min(left + int(cursor->width), image_->width);
    const int y1 = std::min(top + int(cursor->height), image_->height);
    if (x0 < x1 && y0 < y1) {
        cursor_pixels_.resize(size_t(cursor->width) * cursor->height);
        for (size_t i = 0; i < cursor_pixels_.size(); ++i) {
            cursor_pixels_[i] = uint32_t(cursor->pixels[i]);
        }
        const uint8_t* source = reinterpret_cast<const uint8_t*>(
            cursor_pixels_.data() + size_t(y0 - top) * cursor->width + (x0 - left));
        uint8_t* target =
            reinterpret_cast<uint8_t*>(image_->data) + size_t(y0) * image_->bytes_per_line + x0 * 4;
        libyuv::ARGBBlend(source, int(cursor->width) * 4, target, image_->bytes_per_line, target,
                          image_->bytes_per_line, x1 - x0, y1 - y0);
    }
    XFree(cursor);
}

bool ScreenGrabber::convert(PixelBuffer& picture, std::string& error) {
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
