#include "platform/desktop/desktop_event_poster.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/desktop/key_symbols.h"

namespace Platform {

namespace {

// X's button for a button number; 0 for none.
unsigned int x_button(uint32_t button) {
    static const unsigned int FIRST[] = {Button1, Button3, Button2};
    if (button < 3) {
        return FIRST[button];
    }
    return button < 32 ? button + 5 : 0;  // past the wheel's buttons 4 to 7
}

// A coordinate or movement in whole pixels, within what the protocol carries;
// the server keeps the pointer on the screen.
int pixels(double value) { return int(std::max(-32768.0, std::min(32767.0, std::floor(value)))); }

struct modifier_t {
    uint64_t flag;
    KeySym left, right;
};

const modifier_t MODIFIERS[] = {
    {EVENT_FLAG_SHIFT, XK_Shift_L, XK_Shift_R},
    {EVENT_FLAG_CONTROL, XK_Control_L, XK_Control_R},
    {EVENT_FLAG_ALTERNATE, XK_Alt_L, XK_Alt_R},
    {EVENT_FLAG_COMMAND, XK_Super_L, XK_Super_R},
};

bool key_down(const char keys[32], KeyCode keycode) {
    return keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

}  // namespace

std::shared_ptr<DesktopEventPoster> DesktopEventPoster::create(const std::string& x_display,
                                                               std::string& error) {
    std::unique_ptr<XConnection> connection = XConnection::open(x_display, error);
    if (!connection) {
        return nullptr;
    }
    return std::shared_ptr<DesktopEventPoster>(new DesktopEventPoster(std::move(connection)));
}

DesktopEventPoster::DesktopEventPoster(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)),
      xtest_(connection_->has_extension(XTestExtensionName)),
      spare_(connection_->display()),
      other_buttons_(0),
      rest_{0, 0} {}

DesktopEventPoster::~DesktopEventPoster() = default;

point_t DesktopEventPoster::pointer_location() {
    Pivrel::MutexLock lock(mutex_);
    Window root = 0, child = 0;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(connection_->display(), connection_->root(), &root, &child, &x, &y, &window_x, &window_y,
                  &mask);
    return point_t{double(x), double(y)};
}

bool DesktopEventPoster::button_pressed(uint32_t button) {
    Pivrel::MutexLock lock(mutex_);
    if (button >= 3) {
        return button < BUTTONS && (other_buttons_ & (1u << button)) != 0;
    }
    static const unsigned int MASKS[] = {Button1Mask, Button3Mask, Button2Mask};
    Window root = 0, child = 0;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    return XQueryPointer(connection_->display(), connection_->root(), &root, &child, &x, &y, &window_x,
                         &window_y, &mask) &&
           (mask & MASKS[button]) != 0;
}

bool DesktopEventPoster::focused_element_role(std::string& /*role*/) { return false; }

void DesktopEventPoster::post(const input_event_t& event) {
    Pivrel::MutexLock lock(mutex_);
    if (!xtest_ || !connection_->alive()) {
        return;
    }
    if (is_mouse_event(event.type)) {
        post_mouse(event);
    } else if (event.type == EVENT_SCROLL_WHEEL) {
        post_wheel(event);
    } else if (event.type == EVENT_KEY_DOWN && event.tap == EVENT_TAP_SESSION) {
        type_text(event.text);
    } else if (event.type == EVENT_KEY_DOWN || event.type == EVENT_KEY_UP) {
        post_key(event);
    }
    // Done when this returns, as seen by every other client of the server.
    XSync(connection_->display(), False);
    drain_events();
}

void DesktopEventPoster::post_mouse(const input_event_t& event) {
    Display* display = connection_->display();
    const bool relative = event.delta_x != 0 || event.delta_y != 0;
    if (relative) {
        XTestFakeRelativeMotionEvent(display, pixels(double(event.delta_x)), pixels(double(event.delta_y)),
                                     CurrentTime);
    } else {
        XTestFakeMotionEvent(display, DefaultScreen(display), pixels(event.location.x),
                             pixels(event.location.y), CurrentTime);
    }
    bool press = false;
    uint32_t button = 0;
    switch (event.type) {
        case EVENT_LEFT_MOUSE_DOWN:
        case EVENT_LEFT_MOUSE_UP:
            press = event.type == EVENT_LEFT_MOUSE_DOWN;
            button = POINTER_BUTTON_LEFT;
            break;
        case EVENT_RIGHT_MOUSE_DOWN:
        case EVENT_RIGHT_MOUSE_UP:
            press = event.type == EVENT_RIGHT_MOUSE_DOWN;
            button = POINTER_BUTTON_RIGHT;
            break;
        case EVENT_OTHER_MOUSE_DOWN:
        case EVENT_OTHER_MOUSE_UP:
            press = event.type == EVENT_OTHER_MOUSE_DOWN;
            button = event.button;
            break;
        default:
            return;  // a move or a drag
    }
    const unsigned int pressed = x_button(button);
    if (pressed == 0) {
        return;
    }
    bool taken = false;
    with_modifiers(event.flags, 0, [&] {
        taken = connection_->checked([&] { XTestFakeButtonEvent(display, pressed, press, CurrentTime); });
    });
    if (taken && button >= 3) {
        other_buttons_ = press ? other_buttons_ | (1u << button) : other_buttons_ & ~(1u << button);
    }
}

void DesktopEventPoster::post_wheel(const input_event_t& event) {
    // Positive distances scroll up and left.
    scroll(rest_[0], event.wheel1, Button4, Button5);
    scroll(rest_[1], event.wheel2, 6, 7);
}

void DesktopEventPoster::scroll(int64_t& rest, int64_t pixels, unsigned int forward, unsigned int backward) {
    if ((rest > 0 && pixels < 0) || (rest < 0 && pixels > 0)) {
        rest = 0;  // turned back: what was left over is dropped
    }
    rest += pixels;
    const int64_t clicks = rest / PIXELS_PER_CLICK;
    rest -= clicks * PIXELS_PER_CLICK;
    Display* display = connection_->display();
    for (int64_t i = 0; i < std::llabs(clicks); ++i) {
        const unsigned int button = clicks > 0 ? forward : backward;
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
}

void DesktopEventPoster::post_key(const input_event_t& event) {
    const KeySym symbol = key_code_symbol(event.key_code);
    if (symbol == NoSymbol) {
        return;
    }
    Display* display = connection_->display();
    KeyCode keycode = spare_.lent(symbol);
    if (keycode == 0) {
        keycode = XKeysymToKeycode(display, symbol);
        // A key that types the symbol only with Shift or Num Lock would type another.
        if (keycode != 0 && XkbKeycodeToKeysym(display, keycode, 0, 0) != symbol) {
            keycode = 0;
        }
    }
    if (keycode == 0) {
        keycode = spare_.lend(symbol);
    }
    if (keycode == 0) {
        return;
    }
    const Bool press = event.type == EVENT_KEY_DOWN;
    with_modifiers(event.flags, keycode, [&] { XTestFakeKeyEvent(display, keycode, press, CurrentTime); });
}

void DesktopEventPoster::type_text(const std::u16string& text) {
    Display* display = connection_->display();
    for (char32_t code_point : typed_code_points(text)) {
        const KeySym symbol = code_point_symbol(code_point);
        const KeyCode keycode = symbol != NoSymbol ? spare_.lend(symbol) : 0;
        if (keycode != 0) {
            XTestFakeKeyEvent(display, keycode, True, CurrentTime);
            XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        }
    }
}

void DesktopEventPoster::with_modifiers(uint64_t flags, KeyCode key, const std::function<void()>& action) {
    Display* display = connection_->display();
    std::vector<KeyCode> pressed;
    char keys[32] = {};
    bool keys_read = false;
    for (const modifier_t& modifier : MODIFIERS) {
        if ((flags & modifier.flag) == 0) {
            continue;
        }
        if (!keys_read) {
            XQueryKeymap(display, keys);
            keys_read = true;
        }
        const KeyCode left = XKeysymToKeycode(display, modifier.left),
                      right = XKeysymToKeycode(display, modifier.right);
        if (left != 0 && key != left && key != right && !key_down(keys, left) && !key_down(keys, right)) {
            XTestFakeKeyEvent(display, left, True, CurrentTime);
            pressed.push_back(left);
        }
    }
    action();
    for (auto keycode = pressed.rbegin(); keycode != pressed.rend(); ++keycode) {
        XTestFakeKeyEvent(display, *keycode, False, CurrentTime);
    }
}

void DesktopEventPoster::drain_events() {
    Display* display = connection_->display();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        }
    }
}

}  // namespace Platform
