#ifndef TAVCAPTURE_PLATFORM_DESKTOP_SPARE_KEYCODES_H
#define TAVCAPTURE_PLATFORM_DESKTOP_SPARE_KEYCODES_H

#include <X11/Xlib.h>

#include <chrono>
#include <vector>

namespace Platform {

// The keycodes no key symbol is mapped to, lent to symbols the keyboard
// lacks. A lent keycode keeps its symbol until it is needed for another, so
// a client that reads the mapping late still finds it; all are given back
// their empty mapping on destruction. Used by one thread at a time.
class SpareKeycodes {
public:
    explicit SpareKeycodes(Display* display);
    ~SpareKeycodes();
    SpareKeycodes(const SpareKeycodes&) = delete;
    SpareKeycodes& operator=(const SpareKeycodes&) = delete;

    // A keycode that types the symbol without modifiers, mapped to it now or
    // before; 0 when there is no spare keycode.
    KeyCode lend(KeySym symbol);
    // The keycode lent to the symbol, if any; 0 otherwise.
    KeyCode lent(KeySym symbol) const;
    // How many keycodes there are to lend.
    size_t count() const { return slots_.size(); }

private:
    // How long a keycode keeps its symbol at least after it was typed, for the
    // clients to read the mapping that goes with it.
    static constexpr std::chrono::milliseconds KEPT{100};

    struct slot_t {
        KeyCode keycode;
        KeySym symbol;
        std::chrono::steady_clock::time_point used;
    };

    // Whether the keycode holds nothing or the symbol we gave it: a new
    // keyboard layout may have taken it.
    bool still_ours(const slot_t& slot) const;
    void map(KeyCode keycode, KeySym symbol);

    Display* const display_;
    // Least recently used first.
    std::vector<slot_t> slots_;
};

}  // namespace Platform

#endif
