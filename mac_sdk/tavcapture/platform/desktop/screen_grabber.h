#ifndef TAVCAPTURE_PLATFORM_DESKTOP_SCREEN_GRABBER_H
#define TAVCAPTURE_PLATFORM_DESKTOP_SCREEN_GRABBER_H

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/x_connection.h"
#include "platform/sample_buffer.h"

struct SwsContext;

namespace Platform {

// Rows [first, end) of a grabbed rectangle.
struct row_span_t {
    uint32_t first;
    uint32_t end;
};

// Grabs rectangles of an X server's root window into bi-planar 4:2:0
// pictures in video range with BT.709 colours, through shared memory when
// the server offers it. It keeps the last rectangle grabbed and its
// picture, so a grab told which rows changed reads and converts only those.
// Used by one thread at a time.
class ScreenGrabber {
public:
    // Null with the reason when the server cannot be reached.
    static std::unique_ptr<ScreenGrabber> open(const std::string& x_display, std::string& error);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The rectangle (in root-window pixels) scaled to the picture's size,
    // with the cursor drawn on it when asked. `changed`, when given, lists
    // the only rows that may differ from the last grab of the same rectangle
    // (the cursor's rows are added). False with the reason when the server
    // refuses or is gone.
    bool grab(int x, int y, uint32_t width, uint32_t height, bool cursor, PixelBuffer& picture,
              std::string& error, const std::vector<row_span_t>* changed = nullptr);
    // Where the pointer was (root-window pixels) when the last grab asked
    // for the cursor; false when it did not.
    bool pointer_drawn_at(int& x, int& y) const;

private:
    struct CursorImageFree {
        void operator()(XFixesCursorImage* image) const;
    };
    using cursor_image_t = std::unique_ptr<XFixesCursorImage, CursorImageFree>;

    explicit ScreenGrabber(std::unique_ptr<XConnection> connection);
    bool prepare_image(uint32_t width, uint32_t height, std::string& error);
    void release_image();
    // The rows to read again: the changed ones and where the cursor was and is.
    std::vector<row_span_t> rows_to_grab(const std::vector<row_span_t>& changed,
                                         const XFixesCursorImage* cursor, int y) const;
    bool grab_rows(int x, int y, uint32_t width, const std::vector<row_span_t>& rows, std::string& error);
    // Rows of the image the cursor covers, drawn on it.
    row_span_t draw_cursor(const XFixesCursorImage& cursor, int x, int y);
    void convert_rows(const std::vector<row_span_t>& rows, PixelBuffer& picture);
    bool scale(PixelBuffer& picture, std::string& error);

    const std::unique_ptr<XConnection> connection_;
    const bool shared_memory_;
    bool cursor_images_;
    XImage* image_;
    XShmSegmentInfo segment_;
    // Where the image was grabbed; whether it holds that whole rectangle.
    int image_x_, image_y_;
    bool image_whole_;
    // Rows of the image the cursor was drawn on, empty when none.
    row_span_t cursor_rows_;
    // The image converted at its own size, when `canvas_whole_`.
    std::unique_ptr<PixelBuffer> canvas_;
    bool canvas_whole_;
    SwsContext* scaler_;
    uint32_t scaler_key_[4];
    std::vector<uint32_t> cursor_pixels_;
    // Where the last grab's cursor image said the pointer was.
    bool pointer_known_;
    int pointer_x_, pointer_y_;
};

}  // namespace Platform

#endif
