#ifndef TAVCAPTURE_PLATFORM_TESTING_DESKTOP_PEERS_H
#define TAVCAPTURE_PLATFORM_TESTING_DESKTOP_PEERS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// Other programs on a desktop, for tests that watch what the host makes of
// them.

// Plays a sine to the sound server's default sink from a thread of its own,
// as any program would, until it is destroyed.
class TonePlayer {
public:
    TonePlayer(const std::string& server, double frequency);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    bool failed() const { return failed_; }

    static const int FRAME_RATE = 48000;

private:
    void play(const std::string& server, double frequency);

    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// A window of one colour (0xRRGGBB), from a client of its own, above the
// windows made before it: from the top-left corner, or at a place of its own.
class Backdrop {
public:
    Backdrop(const std::string& x_display, uint32_t width, uint32_t height, unsigned long colour);
    Backdrop(const std::string& x_display, int x, int y, uint32_t width, uint32_t height,
             unsigned long colour);
    ~Backdrop();
    Backdrop(const Backdrop&) = delete;
    Backdrop& operator=(const Backdrop&) = delete;

    bool open() const { return display_ != nullptr; }
    // The window takes another colour.
    void paint(unsigned long colour);

private:
    void* const display_;
    unsigned long window_ = 0;
};

class InputWindow;

// Makes a solid red cursor of that size and hot spot the root window's, and
// so every window's that has none of its own, through the window's client.
void show_red_cursor(InputWindow& window, int width, int height, int hot_x, int hot_y);

#endif
