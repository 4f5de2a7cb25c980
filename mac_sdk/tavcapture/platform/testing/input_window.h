#ifndef TAVCAPTURE_PLATFORM_TESTING_INPUT_WINDOW_H
#define TAVCAPTURE_PLATFORM_TESTING_INPUT_WINDOW_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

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
    // not come within the wait.
    bool read_until(const seen_t& last, std::vector<seen_t>& seen, int wait_ms = 10000);
    // Where the pointer is.
    std::pair<int, int> pointer();
    // How many keycodes the symbol is mapped to.
    int keycodes_with(KeySym symbol);

    // Where the window is on the screen.
    static const int X = 100, Y = 100, WIDTH = 400, HEIGHT = 300;

private:
    Display* const display_;
    Window window_ = 0;
};

#endif
