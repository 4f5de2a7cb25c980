#ifndef TAVCAPTURE_PLATFORM_DESKTOP_SCREEN_GRABBER_H
#define TAVCAPTURE_PLATFORM_DESKTOP_SCREEN_GRABBER_H

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/x_connection.h"
#include "platform/sample_buffer.h"

struct SwsContext;

namespace Platform {

// Grabs rectangles of an X server's root window into bi-planar 4:2:0
// pictures in video range with BT.709 colours, through shared memory when
// the server offers it. Used by one thread at a time.
class ScreenGrabber {
public:
    // Null with the reason when the server cannot be reached.
    static std::unique_ptr<ScreenGrabber> open(const std::string& x_display, std::string& error);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The rectangle (in root-window pixels) scaled to the picture's size,
    // with the cursor drawn on it when asked. False with the reason when the
    // server refuses or is gone.
    bool grab(int x, int y, uint32_t width, uint32_t height, bool cursor, PixelBuffer& picture,
              std::string& error);
    // Only the grab, into the image, for measuring.
    bool grab_image(int x, int y, uint32_t width, uint32_t height, std::string& error);
    const XImage* image() const { return image_; }

private:
    explicit ScreenGrabber(std::unique_ptr<XConnection> connection);
    bool prepare_image(uint32_t width, uint32_t height, std::string& error);
    void release_image();
    void draw_cursor(int x, int y);
    bool convert(PixelBuffer& picture, std::string& error);

    const std::unique_ptr<XConnection> connection_;
    const bool shared_memory_;
    bool cursor_images_;
    XImage* image_;
    XShmSegmentInfo segment_;
    SwsContext* scaler_;
    uint32_t scaler_key_[4];
    std::vector<uint32_t> cursor_pixels_;
};

}  // namespace Platform

#endif
