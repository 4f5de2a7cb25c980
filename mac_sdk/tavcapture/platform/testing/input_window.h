#ifndef TAVCAPTURE_PLATFORM_TESTING_INPUT_WINDOW_H
#define TAVCAPTURE_PLATFORM_TESTING_INPUT_WINDOW_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "test_support/wait_limits.h"

// One input event a window received: its type, its button or key symbol,
// and the modifiers held.
struct seen_t {
    int type;
    unsigned long detail;
    unsigned int state = 0;
};

bool operator==(const seen_t& a, const seen_t& b);
std::ostream& operator<<(std::ostream& out, const seen_t& seen);

// A client of an X server with a window that takes mouse and keyboard
// input, above everything and focused.
class InputWindow {
public:
    explicit InputWindow(const std::string& name);
    ~InputWindow();
    InputWindow(const InputWindow&) = delete;
    InputWindow& operator=(const InputWindow&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // The window's input up to `last`, which is included; false when it has
    // not come within the wait (scaled for this build).
    bool read_until(const seen_t& last, std::vector<seen_t>& seen, int wait_ms = MUST_HAPPEN_MS);
    // The window's next `count` inputs; false when they have not come within the wait.
    bool read(size_t count, std::vector<seen_t>& seen, int wait_ms = MUST_HAPPEN_MS);
    // Where the pointer is.
    std::pair<int, int> pointer();
    // How many keycodes the symbol is mapped to.
    int keycodes_with(KeySym symbol);

    // Where the window is on the screen.
    static const int X = 100, Y = 100, WIDTH = 400, HEIGHT = 300;

private:
    // Reads input into `seen` until `done` holds or the wait is over.
    template <typename Done>
    bool read_while_not(Done done, std::vector<seen_t>& seen, int wait_ms);

    Display* const display_;
    Window window_ = 0;
};

#endif
