// test-labels: tsan
// The desktop backend on an X server of the test's own.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/platform.h"
#include "platform/simulation.h"
#include "test_support/private_x_server.h"
#include "test_support/wait_limits.h"

namespace {

using namespace std::chrono_literals;
using Platform::display_id_t;

// A client of the test's X server that draws, moves the pointer and changes
// the displays as a user would.
class XClient {
public:
    // XOpenDisplay gives null on failure. The destructor skips closing then, and start() checks
    // display() before any use.
    explicit XClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~XClient() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    Display* display() const { return display_; }
    // DefaultRootWindow dereferences display_, so this needs an open display.
    Window root() const { return DefaultRootWindow(display_); }

    // A borderless window of one colour (0xRRGGBB), above everything.
    Window window(int x, int y, unsigned int width, unsigned int height, unsigned long rgb) {
        XSetWindowAttributes attributes{};
        // With override-redirect set, no window manager moves, reparents or decorates the window,
        // so it sits exactly where it was asked to be.
        attributes.override_redirect = True;
        // On the 24-bit TrueColor screens these tests start, the pixel value 0xRRGGBB is that
        // colour.
        attributes.background_pixel = rgb;
        const Window window =
            XCreateWindow(display_, root(), x, y, width, height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window);
        // XSync returns once the server has handled the requests, so the window is mapped before
        // any capture begins.
        XSync(display_, False);
        return window;
    }

    // The window takes another colour.
    void paint(Window window, unsigned long rgb) {
        XSetWindowBackground(display_, window, rgb);
        // Setting the background alone does not repaint; clearing the window redraws it in the new
        // colour.
        XClearWindow(display_, window);
        XSync(display_, False);
    }

private:
    Display* const display_;
};

// Keeps the samples a stream delivers.
class Samples : public Platform::ScreenStreamOutputBase {
public:
    // Samples may arrive on the stream's own thread. Each one is kept under the lock, and any
    // thread waiting in picture_after() is woken.
    void stream_did_output_sample(Platform::ScreenStream& /*stream*/,
                                  std::shared_ptr<Platform::SampleBuffer> sample,
                                  Platform::stream_output_type_t /*type*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back(std::move(sample));
        changed_.notify_all();
    }
    void stream_did_stop_with_error(Platform::ScreenStream& /*stream*/, const std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(error);
    }
    // The picture of the first sample that arrives after `count` samples.
    std::shared_ptr<const Platform::PixelBuffer> picture_after(size_t count) {
        // The predicate needs more than `count` samples, and the sample at index `count` is
        // returned, not the newest. picture_after(0) is the first frame, picture_after(1) the
        // second. The result is null if none arrives within the scaled limit.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)),
                               [&] { return samples_.size() > count; })) {
            return nullptr;
        }
        return samples_[count]->image;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size();
    }
    std::vector<std::shared_ptr<Platform::SampleBuffer>> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Platform::SampleBuffer>> samples_;
    std::vector<std::string> errors_;
};

struct yuv_t {
    int y, cb, cr;
};

// In the 420v layout, plane 0 holds one luma byte per pixel. Plane 1 holds Cb,Cr pairs at half
// width and half height. For (200,200), luma is row 200, byte 200; chroma is row 100, byte 200.
// bytes_per_row is used because rows may be padded.
yuv_t pixel(const Platform::PixelBuffer& picture, uint32_t x, uint32_t y) {
    const uint8_t* chroma = picture.plane(1) + (y / 2) * picture.bytes_per_row(1) + (x / 2) * 2;
    return yuv_t{picture.plane(0)[y * picture.bytes_per_row(0) + x], chroma[0], chroma[1]};
}

void expect_near(const yuv_t& seen, const yuv_t& expected) {
    // A tolerance of 2 absorbs rounding in the colour conversion.
    EXPECT_NEAR(seen.y, expected.y, 2);
    EXPECT_NEAR(seen.cb, expected.cb, 2);
    EXPECT_NEAR(seen.cr, expected.cr, 2);
}

class DesktopBackend : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& options = {}) {
        // The options go to the server, for example to start it without an extension.
        server = std::make_unique<PrivateXServer>("1280x720x24", options);
        ASSERT_TRUE(server->started()) << "no private X server for the desktop backend: " << server->error();
        client = std::make_unique<XClient>(server->name());
        ASSERT_NE(client->display(), nullptr);
        Platform::Settings settings;
        settings.backend = Platform::DESKTOP_BACKEND;
        settings.x_display = server->name();
        std::string error;
        roles = Platform::create_roles(settings, error);
        ASSERT_TRUE(roles) << error;
    }

    // The stream of the main display, started.
    std::shared_ptr<Platform::ScreenStream> stream(Samples& samples, bool cursor, uint32_t width = 0,
                                                   uint32_t height = 0) {
        // The source is always the whole main display. A width or height of 0 keeps the display's
        // size, and any other value makes the stream scale.
        const display_id_t main = roles->display_service->main_display();
        const Platform::rect_t bounds = roles->display_service->bounds(main);
        Platform::stream_configuration_t configuration;
        configuration.width = width != 0 ? width : uint32_t(bounds.width);
        configuration.height = height != 0 ? height : uint32_t(bounds.height);
        configuration.shows_cursor = cursor;
        // The stream produces at most 30 frames a second.
        configuration.minimum_frame_interval = Platform::media_time_t::make(1, 30);
        std::shared_ptr<Platform::ScreenStream> stream = roles->screen_stream->create_stream(
            {main, uint32_t(bounds.width), uint32_t(bounds.height)}, configuration, &samples);
        // Samples reach `samples` only through an output added before start.
        EXPECT_TRUE(stream->add_output(Platform::stream_output_type_t::screen));
        stream->start(nullptr);
        return stream;
    }

    std::unique_ptr<PrivateXServer> server;
    std::unique_ptr<XClient> client;
    std::unique_ptr<Platform::Roles> roles;
};

TEST_F(DesktopBackend, IsChosenWhenItsXServerAnswersAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(start());
    // No backend is named here, so create_roles has to pick one itself from the X display that
    // answers.
    Platform::Settings settings;
    settings.x_display = server->name();
    std::string error;
    std::unique_ptr<Platform::Roles> chosen = Platform::create_roles(settings, error);
    ASSERT_TRUE(chosen) << error;
    EXPECT_EQ(chosen->backend, "desktop");
    EXPECT_EQ(chosen->simulation.system_log->messages(),
              std::vector<std::string>{"platform backend = desktop (chosen automatically)"});
    // The desktop backend has no simulated displays.
    EXPECT_FALSE(chosen->simulation.displays);
}

TEST_F(DesktopBackend, DisplaysAreTheOutputsOrWithoutThemTheRootWindow) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<display_id_t> outputs;
    ASSERT_TRUE(roles->display_service->active_displays(32, outputs));
    ASSERT_EQ(outputs.size(), 1u);
    // With RANDR, display ids are output ids, not the root window's id.
    EXPECT_NE(outputs[0], display_id_t(client->root()));

    // start() replaces the server. Roles and client go first so that no connection outlives it.
    roles.reset();  // before their server goes
    client.reset();
    ASSERT_NO_FATAL_FAILURE(start({"-extension", "RANDR"}));
    Platform::DisplayService& displays = *roles->display_service;
    std::vector<display_id_t> ids;
    ASSERT_TRUE(displays.active_displays(32, ids));
    // Without RANDR, the only display is the root window, with the screen's size and a single
    // mode.
    ASSERT_EQ(ids, std::vector<display_id_t>{display_id_t(client->root())});
    EXPECT_EQ(displays.bounds(ids[0]).width, 1280);
    EXPECT_EQ(displays.bounds(ids[0]).height, 720);
    EXPECT_EQ(displays.mode_count(ids[0]), 1u);

    Samples samples;  // and it can be captured
    std::shared_ptr<Platform::ScreenStream> running = stream(samples, false);
    ASSERT_TRUE(samples.picture_after(0));
}

TEST_F(DesktopBackend, AWindowOfKnownColourIsCapturedInBt709VideoRange) {
    ASSERT_NO_FATAL_FAILURE(start());
    client->window(100, 100, 200, 200, 0xff0000);
    client->window(400, 100, 200, 200, 0xffffff);
    Samples samples;
    std::shared_ptr<Platform::ScreenStream> running = stream(samples, false);
    std::shared_ptr<const Platform::PixelBuffer> picture = samples.picture_after(0);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 1280u);
    EXPECT_EQ(picture->height(), 720u);
    EXPECT_EQ(picture->pixel_format(), Platform::PIXEL_FORMAT_420V);
    // These are BT.709 video-range values. For red, Y = 16 + 219×0.2126 ≈ 63, Cb = 128 −
    // 224×0.2126/1.8556 ≈ 102, and Cr = 128 + 112 = 240.
    expect_near(pixel(*picture, 200, 200), {63, 102, 240});   // red
    expect_near(pixel(*picture, 500, 200), {235, 128, 128});  // white
    // (900,500) lies outside both windows.
    expect_near(pixel(*picture, 900, 500), {16, 128, 128});   // the black root window
}

TEST_F(DesktopBackend, PicturesAreScaledToTheConfiguredSize) {
    ASSERT_NO_FATAL_FAILURE(start());
    client->window(0, 0, 640, 720, 0xffffff);
    Samples samples;
    std::shared_ptr<Platform::ScreenStream> running = stream(samples, false, 640, 360);
    std::shared_ptr<const Platform::PixelBuffer> picture = samples.picture_after(0);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 640u);
    EXPECT_EQ(picture->height(), 360u);
    // The white window covers x 0–640, the left half of the display, which is x below 320 in the
    // 640-wide picture. So x 100 is white and x 540 is the black root.
    expect_near(pixel(*picture, 100, 180), {235, 128, 128});
    expect_near(pixel(*picture, 540, 180), {16, 128, 128});
}

// A picture of another size goes through the scaler, which must convert
// with the same colours as the pictures of the display's own size.
TEST_F(DesktopBackend, ScaledPicturesHaveTheColoursOfUnscaledOnes) {
    ASSERT_NO_FATAL_FAILURE(start());
    const unsigned long bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                  0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    // The eight bars are each 160 wide and fill the 1280-wide display.
    for (unsigned int i = 0; i < 8; ++i) {
        client->window(int(i * 160), 0, 160, 720, bars[i]);
    }
    Samples whole, half;
    std::shared_ptr<Platform::ScreenStream> unscaled = stream(whole, false);
    // Both streams capture the same display at the same time; only the second scales.
    std::shared_ptr<Platform::ScreenStream> scaled = stream(half, false, 640, 360);
    std::shared_ptr<const Platform::PixelBuffer> full_size = whole.picture_after(0);
    std::shared_ptr<const Platform::PixelBuffer> half_size = half.picture_after(0);
    ASSERT_TRUE(full_size && half_size);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // Each bar's centre is compared, away from blended edges. Bar i sits at i*80+40 in the
        // half-size picture and i*160+80 in the full one, for example bar 5 at 440 and 880.
        expect_near(pixel(*half_size, i * 80 + 40, 180), pixel(*full_size, i * 160 + 80, 360));
    }
}

TEST_F(DesktopBackend, TheCursorIsCompositedOnlyWhenShown) {
    ASSERT_NO_FATAL_FAILURE(start());
    // This puts the pointer in the centre of the display, at (640,360).
    XWarpPointer(client->display(), None, client->root(), 0, 0, 0, 0, 640, 360);
    XSync(client->display(), False);
    for (bool cursor : {false, true}) {
        SCOPED_TRACE(cursor);
        Samples samples;
        std::shared_ptr<Platform::ScreenStream> running = stream(samples, cursor);
        std::shared_ptr<const Platform::PixelBuffer> picture = samples.picture_after(0);
        ASSERT_TRUE(picture);
        int brightest = 0;
        // The screen is the black root window (Y 16), so luma over 100 in this 40x40 box around
        // the pointer can only come from the cursor.
        for (uint32_t y = 340; y < 380; ++y) {
            for (uint32_t x = 620; x < 660; ++x) {
                brightest = std::max(brightest, pixel(*picture, x, y).y);
            }
        }
        EXPECT_EQ(brightest > 100, cursor) << brightest;
    }
}

TEST_F(DesktopBackend, AStillScreenGivesOneFrameAndAChangeTheNextWithTheRestKept) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Window left = client->window(100, 100, 200, 200, 0xff0000);
    client->window(700, 300, 200, 200, 0x0000ff);
    Samples samples;
    std::shared_ptr<Platform::ScreenStream> running = stream(samples, false);
    ASSERT_TRUE(samples.picture_after(0));
    // At 30 frames a second, 400 ms would give about a dozen frames if grabbing went by the clock.
    // Exactly one frame means grabs follow changes only.
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(400)));
    EXPECT_EQ(samples.count(), 1u);  // nothing changed, nothing grabbed

    client->paint(left, 0xffffff);
    std::shared_ptr<const Platform::PixelBuffer> changed = samples.picture_after(1);
    ASSERT_TRUE(changed);
    expect_near(pixel(*changed, 200, 200), {235, 128, 128});  // the change
    // This is BT.709 blue: Y = 16 + 219×0.0722 ≈ 32, Cb = 240, Cr ≈ 118.
    expect_near(pixel(*changed, 800, 400), {32, 240, 118});   // the blue window, unchanged

    // Only the changed rows were read again; the picture is what a fresh grab sees.
    Samples fresh;
    std::shared_ptr<Platform::ScreenStream> other = stream(fresh, false);
    std::shared_ptr<const Platform::PixelBuffer> whole = fresh.picture_after(0);
    ASSERT_TRUE(whole);
    for (size_t plane = 0; plane < 2; ++plane) {
        // Whole planes are compared, padding included. Both pictures have the display's size, so
        // their layouts match byte for byte.
        const size_t size = changed->bytes_per_row(plane) * changed->plane_height(plane);
        EXPECT_EQ(std::memcmp(changed->plane(plane), whole->plane(plane), size), 0) << "plane " << plane;
    }
}

TEST_F(DesktopBackend, AConfigurationUpdateGivesAFrameOfAStillScreen) {
    ASSERT_NO_FATAL_FAILURE(start());
    Samples samples;
    std::shared_ptr<Platform::ScreenStream> running = stream(samples, false);
    ASSERT_TRUE(samples.picture_after(0));
    Platform::stream_configuration_t configuration;
    configuration.width = 1280;
    configuration.height = 720;
    configuration.shows_cursor = false;
    configuration.minimum_frame_interval = Platform::media_time_t::make(1, 60);
    // The update only changes the frame interval. It must still deliver one frame, and no more,
    // while the screen stays still.
    running->update_configuration(configuration, nullptr);
    ASSERT_TRUE(samples.picture_after(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(300)));
    EXPECT_EQ(samples.count(), 2u);
}

// Each move shows in the next frame, also one along a single axis.
TEST_F(DesktopBackend, AMovedCursorIsDrawnAtItsNewPlaceOnly) {
    ASSERT_NO_FATAL_FAILURE(start());
    XWarpPointer(client->display(), None, client->root(), 0, 0, 0, 0, 200, 200);
    XSync(client->display(), False);
    Samples samples;
    std::shared_ptr<Platform::ScreenStream> running = stream(samples, true);
    ASSERT_TRUE(samples.picture_after(0));
    struct Move {
        const char* name;
        uint32_t x, y;
    };
    // The moves change both coordinates, then x only, then y only, so each axis is tested on its
    // own.
    const Move moves[] = {{"both ways", 900, 500}, {"sideways", 300, 500}, {"up", 300, 200}};
    uint32_t from_x = 200, from_y = 200;
    for (const Move& move : moves) {
        SCOPED_TRACE(move.name);
        // The count is taken before the warp, so the picture waited for is the first frame after
        // the move.
        const size_t seen = samples.count();
        XWarpPointer(client->display(), None, client->root(), 0, 0, 0, 0, int(move.x), int(move.y));
        XSync(client->display(), False);
        std::shared_ptr<const Platform::PixelBuffer> moved = samples.picture_after(seen);
        ASSERT_TRUE(moved);
        const auto brightest = [&](uint32_t left, uint32_t top) {
            int found = 0;
            for (uint32_t y = top; y < top + 40; ++y) {
                for (uint32_t x = left; x < left + 40; ++x) {
                    found = std::max(found, pixel(*moved, x, y).y);
                }
            }
            return found;
        };
        EXPECT_GT(brightest(move.x - 20, move.y - 20), 100);  // the cursor where it went
        // The earlier position must be back near the black root's Y of 16.
        EXPECT_LT(brightest(from_x - 20, from_y - 20), 30);   // and gone where it was
        from_x = move.x;
        from_y = move.y;
    }
}

TEST_F(DesktopBackend, WithoutDamageReportsFramesComeByTheClock) {
    // The server starts without DAMAGE, so the backend cannot learn of changes and has to capture
    // by the clock.
    ASSERT_NO_FATAL_FAILURE(start({"-extension", "DAMAGE"}));
    Samples samples;
    std::shared_ptr<Platform::ScreenStream> running = stream(samples, false);
    // This waits for the sixth frame, which a still screen yields only by the clock.
    ASSERT_TRUE(samples.picture_after(5));  // a still screen, yet frames keep coming
}

}  // namespace
