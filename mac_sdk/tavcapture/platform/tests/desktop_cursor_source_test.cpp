// test-labels: tsan
// The desktop cursor source on an X server of the test's own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrender.h>

#include "platform/platform.h"
#include "test_support/private_x_server.h"
#include "test_support/wait_limits.h"

namespace {

using namespace std::chrono_literals;

// Each test gets its own X server, a display connection for setting cursors, and the desktop roles
// made on that same display.
class DesktopCursorSourceTest : public ::testing::Test {
protected:
    // It uses ASSERT in a void helper, so a failure only leaves the helper. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    void start(const std::vector<std::string>& options = {}) {
        server = std::make_unique<PrivateXServer>("640x480x24", options);
        ASSERT_TRUE(server->started()) << "no private X server for the desktop backend: " << server->error();
        display = XOpenDisplay(server->name().c_str());
        ASSERT_NE(display, nullptr);
        Platform::Settings settings;
        settings.backend = Platform::DESKTOP_BACKEND;
        settings.x_display = server->name();
        std::string error;
        roles = Platform::create_roles(settings, error);
        ASSERT_TRUE(roles && roles->cursor_source) << error;
    }
    // The roles go before the display. display is null when the test already closed it.
    void TearDown() override {
        roles.reset();
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }

    // A cursor of premultiplied 0xAARRGGBB pixels, rows top first.
    Cursor argb_cursor(unsigned width, unsigned height, std::vector<uint32_t> pixels, int x_hot, int y_hot) {
        const Window root = DefaultRootWindow(display);
        const Pixmap pixmap = XCreatePixmap(display, root, width, height, 32);
        XImage* image = XCreateImage(display, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                                     width, height, 32, int(width * 4));
        const GC gc = XCreateGC(display, pixmap, 0, nullptr);
        XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
        // With data cleared, XDestroyImage frees only the XImage, and the vector frees its own
        // buffer.
        image->data = nullptr;  // the vector's
        XDestroyImage(image);
        XFreeGC(display, gc);
        const Picture picture = XRenderCreatePicture(
            display, pixmap, XRenderFindStandardFormat(display, PictStandardARGB32), 0, nullptr);
        const Cursor cursor = XRenderCreateCursor(display, picture, x_hot, y_hot);
        // The cursor keeps its own copy of the image, so the picture and pixmap can be freed right
        // after.
        XRenderFreePicture(display, picture);
        XFreePixmap(display, pixmap);
        return cursor;
    }

    // Shows the cursor over the whole screen; then the first image the
    // source gives that `seen` accepts, within the long limit.
    Platform::cursor_t show(Cursor cursor, const std::function<bool(const Platform::cursor_t&)>& seen) {
        XDefineCursor(display, DefaultRootWindow(display), cursor);
        XSync(display, False);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS));
        Platform::cursor_t current = roles->cursor_source->current_cursor();
        while (!seen(current) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            current = roles->cursor_source->current_cursor();
        }
        return current;
    }

    std::unique_ptr<PrivateXServer> server;
    Display* display = nullptr;
    std::unique_ptr<Platform::Roles> roles;
};

TEST_F(DesktopCursorSourceTest, ACursorChangeIsSeenWithItsSizeHotSpotAndStraightColours) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The hot spot is (3, 1), the last column of the bottom row. The pixels cover full, half, zero
    // and quarter alpha.
    const Cursor drawn = argb_cursor(4, 2,
                                     {0xFFFF0000, 0x80008000, 0x00000000, 0xFF102030,  //
                                      0x40102030, 0xFFFFFFFF, 0x80404040, 0xFF000000},
                                     3, 1);
    const Platform::cursor_t cursor =
        show(drawn, [](const Platform::cursor_t& c) { return c.image && c.image->pixel_width == 4; });
    ASSERT_TRUE(cursor.image);
    const Platform::cursor_image_t& image = *cursor.image;
    EXPECT_EQ(image.pixel_width, 4u);
    EXPECT_EQ(image.pixel_height, 2u);
    EXPECT_EQ(image.size.width, 4);
    EXPECT_EQ(image.size.height, 2);
    EXPECT_EQ(cursor.hot_spot.x, 3);
    EXPECT_EQ(cursor.hot_spot.y, 1);
    // Premultiplied values are divided by alpha. 0x40102030 has alpha 64: 16×255/64 ≈ 64,
    // 32×255/64 ≈ 128, 48×255/64 ≈ 191. Zero alpha gives all zeros.
    const std::vector<uint8_t> expected = {
        255, 0,   0,   255, 0,   255, 0,   128, 0,   0,   0,   0,   16, 32, 48, 255,  //
        64,  128, 191, 64,  255, 255, 255, 255, 128, 128, 128, 128, 0,  0,  0,  255,
    };
    EXPECT_EQ(image.rgba, expected);
    // The same cursor again is the image already made.
    EXPECT_EQ(roles->cursor_source->current_cursor().image, cursor.image);

    // A font cursor with unknown pixels: only its size, hot spot and difference from the first are
    // checked.
    const Cursor beam = XCreateFontCursor(display, XC_xterm);
    const Platform::cursor_t next =
        show(beam, [&cursor](const Platform::cursor_t& c) { return c.image && c.image != cursor.image; });
    ASSERT_TRUE(next.image);
    EXPECT_NE(next.image->rgba, image.rgba);
    EXPECT_EQ(next.image->rgba.size(), size_t(next.image->pixel_width) * next.image->pixel_height * 4);
    EXPECT_LT(next.hot_spot.x, next.image->size.width);
    EXPECT_LT(next.hot_spot.y, next.image->size.height);
    XFreeCursor(display, beam);
    XFreeCursor(display, drawn);
}

// After the server is gone, the source must give no image both here and on a new thread, and its
// destruction must still return.
TEST_F(DesktopCursorSourceTest, ALostServerGivesNoImageOnAnyThread) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(roles->cursor_source->current_cursor().image);
    XCloseDisplay(display);
    display = nullptr;
    server.reset();
    EXPECT_FALSE(roles->cursor_source->current_cursor().image);
    std::thread([this] { EXPECT_FALSE(roles->cursor_source->current_cursor().image); }).join();
    roles.reset();  // returns, although another thread saw the loss
}

}  // namespace
