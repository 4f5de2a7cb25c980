#include "platform/desktop/spare_keycodes.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <thread>

namespace Platform {

namespace {

// Every symbol of a keycode; empty when the server does not answer.
std::vector<KeySym> symbols_of(Display* display, KeyCode keycode) {
    int per_keycode = 0;
    KeySym* symbols = XGetKeyboardMapping(display, keycode, 1, &per_keycode);
    if (symbols == nullptr) {
        return {};
    }
    std::vector<KeySym> all(symbols, symbols + per_keycode);
    XFree(symbols);
    return all;
}

bool only(const std::vector<KeySym>& symbols, KeySym symbol) {
    return !symbols.empty() && std::all_of(symbols.begin(), symbols.end(),
                                           [&](KeySym each) { return each == NoSymbol || each == symbol; });
}

}  // namespace

SpareKeycodes::SpareKeycodes(Display* display) : display_(display) {
    int first = 0, last = 0, per_keycode = 0;
    XDisplayKeycodes(display_, &first, &last);
    KeySym* symbols = XGetKeyboardMapping(display_, KeyCode(first), last - first + 1, &per_keycode);
    if (symbols == nullptr) {
        return;
    }
    for (int keycode = first; keycode <= last; ++keycode) {
        const KeySym* own = symbols + (keycode - first) * per_keycode;
        if (std::all_of(own, own + per_keycode, [](KeySym symbol) { return symbol == NoSymbol; })) {
            slots_.push_back(slot_t{KeyCode(keycode), NoSymbol, {}});
        }
    }
    XFree(symbols);
}

SpareKeycodes::~SpareKeycodes() {
    for (const slot_t& slot : slots_) {
        if (slot.symbol != NoSymbol && still_ours(slot)) {
            map(slot.keycode, NoSymbol);
        }
    }
    XSync(display_, False);
}

KeyCode SpareKeycodes::lent(KeySym symbol) const {
    for (const slot_t& slot : slots_) {
        if (slot.symbol == symbol) {
            return slot.keycode;
        }
    }
    return 0;
}

bool SpareKeycodes::still_ours(const slot_t& slot) const {
    return only(symbols_of(display_, slot.keycode), slot.symbol);
}

void SpareKeycodes::map(KeyCode keycode, KeySym symbol) {
    // Both levels, so a held Shift types the same.
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(display_, keycode, 2, both, 1);
}

KeyCode SpareKeycodes::lend(KeySym symbol) {
    auto slot =
        std::find_if(slots_.begin(), slots_.end(), [&](const slot_t& each) { return each.symbol == symbol; });
    if (slot != slots_.end() && !still_ours(*slot)) {
        slots_.erase(slot);  // a new layout took it
        slot = slots_.end();
    }
    if (slot == slots_.end()) {
        while (!slots_.empty() && !still_ours(slots_.front())) {
            slots_.erase(slots_.begin());
        }
        if (slots_.empty()) {
            return 0;
        }
        slot = slots_.begin();
        const auto free_at = slot->used + KEPT;
        if (std::chrono::steady_clock::now() < free_at) {
            XSync(display_, False);
            std::this_thread::sleep_until(free_at);
        }
        map(slot->keycode, symbol);
        slot->symbol = symbol;
    }
    slot_t taken = *slot;
    taken.used = std::chrono::steady_clock::now();
    slots_.erase(slot);
    slots_.push_back(taken);
    return taken.keycode;
}

}  // namespace Platform
