/*
 * An X client whose single override-redirect window records key and button input as seen_t
 * records, so tests can check what reaches a desktop. The constructor opens the connection, then
 * creates, maps, raises and focuses the window. Reading drains the event queue into a caller's
 * vector until a stop condition holds or a deadline passes: read_until stops at a given record and
 * read after a count, both through read_while_not. pointer and keycodes_with query the server over
 * the same connection. If the connection fails, window_ stays 0.
 */
#include "platform/testing/input_window.h"

#include <chrono>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>

// state is left out of the comparison, so an expected record matches whatever modifiers were held.
bool operator==(const seen_t& a, const seen_t& b) { return a.type == b.type && a.detail == b.detail; }

std::ostream& operator<<(std::ostream& out, const seen_t& seen) {
    // detail prints in hex, then the stream is set back to decimal for later output.
    return out << "{" << seen.type << ", 0x" << std::hex << seen.detail << std::dec << "}";
}

InputWindow::InputWindow(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) {
        return;
    }
    XSetWindowAttributes attributes{};
    // With override-redirect, no window manager moves or reparents the window, so it stays at X,
    // Y.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    window_ = XCreateWindow(display_, root(), X, Y, WIDTH, HEIGHT, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    // Xlib loads its keymap at the first look-up and can miss a change made
    // while the keys before it wait to be read: loaded now, before any key.
    XkbKeycodeToKeysym(display_, 8, 0, 0);
    XMapRaised(display_, window_);
    // The sync before focusing ensures the window is viewable; focusing an unviewable window is an
    // X error.
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

InputWindow::~InputWindow() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

bool InputWindow::read_until(const seen_t& last, std::vector<seen_t>& seen, int wait_ms) {
    // If seen already ends with last, this returns true without reading.
    return read_while_not([&] { return !seen.empty() && seen.back() == last; }, seen, wait_ms);
}

bool InputWindow::read(size_t count, std::vector<seen_t>& seen, int wait_ms) {
    // The count is added to what seen holds: with 2 records and count 3, reading stops at 5.
    const size_t total = seen.size() + count;
    return read_while_not([&] { return seen.size() >= total; }, seen, wait_ms);
}

template <typename Done>
bool InputWindow::read_while_not(Done done, std::vector<seen_t>& seen, int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(wait_ms));
    while (!done()) {
        // Polling XPending rather than blocking in XNextEvent lets the deadline be checked. The
        // deadline is only checked while the queue is empty, so a steady stream of events keeps
        // the loop reading.
        if (XPending(display_) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
            // Refreshing keeps later XLookupString calls in step with a changed keymap.
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress || event.type == KeyRelease) {
            char text[16];
            KeySym symbol = NoSymbol;
            // The keysym is looked up with the event's modifiers applied; the text is not used.
            XLookupString(&event.xkey, text, sizeof text, &symbol, nullptr);
            seen.push_back({event.type, symbol, event.xkey.state});
        } else if (event.type == ButtonPress || event.type == ButtonRelease) {
            seen.push_back({event.type, event.xbutton.button, event.xbutton.state});
        }
    }
    return true;
}

std::pair<int, int> InputWindow::pointer() {
    Window root_window = 0, child = 0;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, root(), &root_window, &child, &x, &y, &window_x, &window_y, &mask);
    return {x, y};
}

int InputWindow::keycodes_with(KeySym symbol) {
    int first = 0, last = 0, per_keycode = 0, found = 0;
    XDisplayKeycodes(display_, &first, &last);
    // Returns per_keycode symbols for each keycode from first to last, in one flat array indexed
    // keycode * per_keycode + i.
    KeySym* symbols = XGetKeyboardMapping(display_, KeyCode(first), last - first + 1, &per_keycode);
    for (int keycode = 0; keycode <= last - first; ++keycode) {
        for (int i = 0; i < per_keycode; ++i) {
            if (symbols[keycode * per_keycode + i] == symbol) {
                // The break counts a keycode once, even if the symbol appears at several of its
                // levels.
                ++found;
                break;
            }
        }
    }
    XFree(symbols);
    return found;
}
