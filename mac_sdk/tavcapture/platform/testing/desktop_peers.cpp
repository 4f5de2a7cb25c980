/*
 * Gives tests other desktop programs to observe: a sine tone sent to a sound server through
 * PulseAudio's simple API, a solid-colour X window on its own connection, and a red root cursor
 * set through an InputWindow's connection. TonePlayer starts its thread as it is constructed, and
 * its destructor sets stop_ and joins. failed_ turns true when the stream cannot open or a write
 * fails. Backdrop owns its display connection and closes it when destroyed, which also removes its
 * window.
 */
#include "platform/testing/desktop_peers.h"

#include <pulse/simple.h>

#include <cmath>
#include <vector>

#include "platform/testing/input_window.h"

TonePlayer::TonePlayer(const std::string& server, double frequency)
    : thread_([this, server, frequency] { play(server, frequency); }) {}

TonePlayer::~TonePlayer() {
    stop_ = true;
    // join waits until play sees stop_, which it checks once per 20 ms chunk, after the blocking
    // write returns.
    thread_.join();
}

void TonePlayer::play(const std::string& server, double frequency) {
    const pa_sample_spec format = {PA_SAMPLE_S16NE, FRAME_RATE, 2};
    // tlength is in bytes: 48000 / 10 * 4 = 19200 bytes, which is 4800 frames of 4 bytes (stereo,
    // 16-bit), or 100 ms.
    const uint32_t ahead = FRAME_RATE / 10 * 4;  // 100 ms, so the tone follows the default sink quickly
    const pa_buffer_attr buffering = {uint32_t(-1), ahead, uint32_t(-1), uint32_t(-1), uint32_t(-1)};
    pa_simple* stream = pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, nullptr, "tone", &format,
                                      nullptr, &buffering, nullptr);
    failed_ = stream == nullptr;
    // 960 stereo frames (1920 samples), 20 ms at 48 kHz per write.
    std::vector<int16_t> chunk(FRAME_RATE / 50 * 2);
    for (uint64_t frame = 0; !failed_ && !stop_;) {
        for (size_t i = 0; i < chunk.size(); i += 2, ++frame) {
            // The phase comes from the running frame count, so chunks join without a jump. At 440
            // Hz, frame 48000 gives 2π·440, which fmod brings back to 0.
            const double phase = std::fmod(2.0 * M_PI * frequency * double(frame) / FRAME_RATE, 2.0 * M_PI);
            chunk[i] = chunk[i + 1] = int16_t(std::lrint(16000.0 * std::sin(phase)));
        }
        // A failed write sets failed_ and ends the loop; the stream is still freed below.
        failed_ = pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(int16_t), nullptr) < 0;
    }
    if (stream != nullptr) {
        pa_simple_free(stream);
    }
}

Backdrop::Backdrop(const std::string& x_display, uint32_t width, uint32_t height, unsigned long colour)
    : Backdrop(x_display, 0, 0, width, height, colour) {}

Backdrop::Backdrop(const std::string& x_display, int x, int y, uint32_t width, uint32_t height,
                   unsigned long colour)
    : display_(XOpenDisplay(x_display.c_str())) {
    Display* display = static_cast<Display*>(display_);
    if (display != nullptr) {
        window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, colour);
        XMapWindow(display, window_);
        // The sync has the server create and map the window before the constructor returns.
        XSync(display, False);
    }
}

void Backdrop::paint(unsigned long colour) {
    Display* display = static_cast<Display*>(display_);
    // Setting the background does not repaint by itself; clearing fills the window with the new
    // colour.
    XSetWindowBackground(display, window_, colour);
    XClearWindow(display, window_);
    XSync(display, False);
}

Backdrop::~Backdrop() {
    if (display_ != nullptr) {
        XCloseDisplay(static_cast<Display*>(display_));
    }
}

void show_red_cursor(InputWindow& window, int width, int height, int hot_x, int hot_y) {
    Display* display = window.display();
    // A depth-1 pixmap filled with 1s is both source and mask, so every cursor pixel is shown in
    // the foreground colour, red, and black is never drawn.
    const Pixmap bits = XCreatePixmap(display, window.root(), unsigned(width), unsigned(height), 1);
    const GC gc = XCreateGC(display, bits, 0, nullptr);
    XSetForeground(display, gc, 1);
    XFillRectangle(display, bits, gc, 0, 0, unsigned(width), unsigned(height));
    XColor red{}, black{};
    red.red = 0xFFFF;
    const Cursor shape =
        XCreatePixmapCursor(display, bits, bits, &red, &black, unsigned(hot_x), unsigned(hot_y));
    XDefineCursor(display, window.root(), shape);
    XFreeGC(display, gc);
    XFreePixmap(display, bits);
    XSync(display, False);
}
