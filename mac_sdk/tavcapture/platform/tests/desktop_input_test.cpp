// test-labels: tsan
// Input posted on an X server of the test's own, as another client receives it.
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "platform/desktop/desktop_event_poster.h"
#include "platform/desktop/spare_keycodes.h"
#include "platform/platform.h"
#include "platform/testing/backends.h"
#include "platform/testing/input_events.h"
#include "platform/testing/input_window.h"
#include "test_support/private_x_server.h"

namespace {

using namespace std::chrono_literals;
using Platform::input_event_t;

// The presses and releases of buttons or keys, in order.
std::vector<seen_t> clicks(int press, std::initializer_list<unsigned long> details) {
    // Each detail becomes a press and then the event type one above it. In X that is the matching
    // release: KeyPress+1 is KeyRelease, and ButtonPress+1 is ButtonRelease.
    std::vector<seen_t> all;
    for (unsigned long detail : details) {
        all.push_back({press, detail});
        all.push_back({press + 1, detail});
    }
    return all;
}

// Every event seen had at least the modifiers expected held.
void expect_modifiers_held(const std::vector<seen_t>& seen, const std::vector<seen_t>& expected) {
    // Only the expected modifier bits are required; extra bits in the seen state are allowed.
    // Pairs past the shorter list are not compared.
    for (size_t i = 0; i < seen.size() && i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].state & expected[i].state, expected[i].state) << i;
    }
}

input_event_t key(bool down, uint16_t key_code, uint64_t flags = 0) {
    input_event_t event;
    event.type = down ? Platform::EVENT_KEY_DOWN : Platform::EVENT_KEY_UP;
    event.key_code = key_code;
    event.flags = flags;
    return event;
}

// Text goes out as a key down with no key code, at the session tap, carrying the UTF-16 units to
// type.
input_event_t text(const std::u16string& units) {
    input_event_t event = key(true, 0);
    event.tap = Platform::EVENT_TAP_SESSION;
    event.text = units;
    return event;
}

// These are virtual key codes of the poster's table, the same ones the every-key test maps to X
// symbols.
const uint16_t KEY_A = 0x00, KEY_ESCAPE = 0x35, KEY_SHIFT = 0x38, KEY_F20 = 0x5A;

class DesktopInput : public ::testing::Test {
protected:
    // InputWindow is the separate X client that receives what the poster sends. can_post must hold
    // here, unlike on the server without XTEST at the end.
    void SetUp() override {
        server = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(server->started()) << "no private X server for the desktop backend: " << server->error();
        window = std::make_unique<InputWindow>(server->name());
        ASSERT_NE(window->display(), nullptr);
        std::string error;
        poster = Platform::DesktopEventPoster::create(server->name(), error);
        ASSERT_TRUE(poster) << error;
        ASSERT_TRUE(poster->can_post());
    }

    // Escape pressed and let go, the last input of a test.
    void end_input() {
        poster->post(key(true, KEY_ESCAPE));
        poster->post(key(false, KEY_ESCAPE));
    }

    std::unique_ptr<PrivateXServer> server;
    std::unique_ptr<InputWindow> window;
    std::shared_ptr<Platform::DesktopEventPoster> poster;
};

TEST_F(DesktopInput, ThePointerGoesWhereMouseEventsAreOrByTheirRelativeMovement) {
    struct Case {
        Platform::event_type_t type;
        Platform::point_t location;
        int64_t dx, dy;
        int x, y;
    };
    // The pointer lands at location plus delta, truncated and kept on the 1280×720 screen. The
    // sixth row gives (1279 − 79, 719 − 19) = (1200, 700). The last row gives (1210 − 70000, 10 +
    // 70000), clamped to (0, 719).
    const Case cases[] = {
        {Platform::EVENT_MOUSE_MOVED, {300.5, 200.25}, 0, 0, 300, 200},
        {Platform::EVENT_LEFT_MOUSE_DRAGGED, {-0.5, -0.5}, 0, 0, 0, 0},
        {Platform::EVENT_OTHER_MOUSE_DRAGGED, {1279.5, 719.5}, 0, 0, 1279, 719},
        {Platform::EVENT_MOUSE_MOVED, {-1e12, 1e12}, 0, 0, 0, 719},    // even past what X carries
        {Platform::EVENT_MOUSE_MOVED, {5000, 5000}, 0, 0, 1279, 719},  // kept on the screen
        {Platform::EVENT_MOUSE_MOVED, {1279, 719}, -79, -19, 1200, 700},
        {Platform::EVENT_RIGHT_MOUSE_DRAGGED, {1200, 700}, 10, -690, 1210, 10},
        {Platform::EVENT_MOUSE_MOVED, {1210, 10}, -70000, 70000, 0, 719},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        input_event_t event = mouse(c.type, c.location.x, c.location.y);
        event.delta_x = c.dx;
        event.delta_y = c.dy;
        poster->post(event);
        // The pointer is checked both as the other client sees it and as the poster reports it.
        EXPECT_EQ(window->pointer(), std::make_pair(c.x, c.y));
        EXPECT_EQ(poster->pointer_location().x, c.x);
        EXPECT_EQ(poster->pointer_location().y, c.y);
    }
}

TEST_F(DesktopInput, ButtonsReachTheWindowUnderThePointerAsTheirXButtons) {
    // Left and right ignore the button number (left 7 is still X button 1). Other buttons 2 and 3
    // become X buttons 2 and 8, while 32 posts nothing.
    const std::pair<Platform::event_type_t, uint32_t> steps[] = {
        {Platform::EVENT_LEFT_MOUSE_DOWN, 7},   {Platform::EVENT_LEFT_MOUSE_UP, 7},
        {Platform::EVENT_RIGHT_MOUSE_DOWN, 0},  {Platform::EVENT_RIGHT_MOUSE_UP, 0},
        {Platform::EVENT_OTHER_MOUSE_DOWN, 2},  {Platform::EVENT_OTHER_MOUSE_UP, 2},
        {Platform::EVENT_OTHER_MOUSE_DOWN, 32},  // past the last button: nothing
        {Platform::EVENT_OTHER_MOUSE_DOWN, 3},  {Platform::EVENT_OTHER_MOUSE_UP, 3},
    };
    for (const auto& step : steps) {
        poster->post(mouse(step.first, 150, 150, step.second));
    }
    // A flagged click: Control is pressed around the press and the release.
    for (Platform::event_type_t type : {Platform::EVENT_LEFT_MOUSE_DOWN, Platform::EVENT_LEFT_MOUSE_UP}) {
        input_event_t event = mouse(type, 150, 150);
        event.flags = Platform::EVENT_FLAG_CONTROL;
        poster->post(event);
    }
    // The expected click buttons are 1 for left, 3 for right, then 2 and 8 for the two other
    // buttons that exist.
    std::vector<seen_t> expected = clicks(ButtonPress, {1, 3, 2, 8});
    for (int type : {ButtonPress, ButtonRelease}) {
        expected.insert(expected.end(),
                        {{KeyPress, XK_Control_L}, {type, 1, ControlMask}, {KeyRelease, XK_Control_L}});
    }
    end_input();
    expected.insert(expected.end(), {{KeyPress, XK_Escape}, {KeyRelease, XK_Escape}});
    std::vector<seen_t> seen;
    ASSERT_TRUE(window->read_until(expected.back(), seen));
    ASSERT_EQ(seen, expected);
    expect_modifiers_held(seen, expected);
}

TEST_F(DesktopInput, WheelPixelsAddUpToClicksThatKeepTheirDirection) {
    poster->post(mouse(Platform::EVENT_MOUSE_MOVED, 150, 150));
    // One click is 30 pixels. Turning back drops what was stored, and the remainder carries on: 29
    // + 1 = 30 is one up; 20 is then dropped by −65, giving −60 for two down and −5 left; −5 − 25
    // = −30 is one more down; 10 stays unsent.
    const std::pair<int32_t, int32_t> wheels[] = {
        {29, 0},   // short of a click
        {1, 0},    // a click up
        {20, 0},   // short of a click
        {-65, 0},  // turned back, the 20 up dropped: two clicks down, 5 pixels left over
        {-25, 0},  // a click down with the 5
        {10, 0},   // short of a click
        {0, 30},   // left
        {0, -60},  // twice right
    };
    for (const auto& wheel : wheels) {
        input_event_t event;
        event.type = Platform::EVENT_SCROLL_WHEEL;
        event.wheel1 = wheel.first;
        event.wheel2 = wheel.second;
        poster->post(event);
    }
    // The middle click after the wheel marks the end of the events to read.
    poster->post(mouse(Platform::EVENT_OTHER_MOUSE_DOWN, 150, 150, 2));
    poster->post(mouse(Platform::EVENT_OTHER_MOUSE_UP, 150, 150, 2));
    std::vector<seen_t> seen;
    ASSERT_TRUE(window->read_until({ButtonRelease, 2}, seen));
    // X buttons 4 and 5 are up and down, and 6 and 7 are left and right.
    EXPECT_EQ(seen, clicks(ButtonPress, {4, 5, 5, 5, 6, 7, 7, 2}));
}

TEST_F(DesktopInput, KeysArriveAsTheirSymbolsWithTheFlaggedModifiersPressedAroundThem) {
    struct Modifier {
        uint64_t flag;
        KeySym symbol;
        unsigned int mask;
        KeySym typed;  // what the A key types with it
    };
    const Modifier modifiers[] = {
        {Platform::EVENT_FLAG_SHIFT, XK_Shift_L, ShiftMask, XK_A},
        {Platform::EVENT_FLAG_CONTROL, XK_Control_L, ControlMask, XK_a},
        {Platform::EVENT_FLAG_ALTERNATE, XK_Alt_L, Mod1Mask, XK_a},
        {Platform::EVENT_FLAG_COMMAND, XK_Super_L, Mod4Mask, XK_a},
    };
    std::vector<seen_t> expected = clicks(KeyPress, {XK_a});
    poster->post(key(true, KEY_A));
    poster->post(key(false, KEY_A));
    for (const Modifier& modifier : modifiers) {
        // The numeric-pad flag on the press changes nothing: each press and release is still
        // wrapped in its modifier's own press and release.
        poster->post(key(true, KEY_A, modifier.flag | Platform::EVENT_FLAG_NUMERIC_PAD));
        poster->post(key(false, KEY_A, modifier.flag));
        for (int type : {KeyPress, KeyRelease}) {
            expected.insert(expected.end(), {{KeyPress, modifier.symbol},
                                             {type, modifier.typed, modifier.mask},
                                             {KeyRelease, modifier.symbol}});
        }
    }
    // The controller's own Shift key: held once, by the key.
    poster->post(key(true, KEY_SHIFT, Platform::EVENT_FLAG_SHIFT));
    // Since Shift is already held by the key, A's Shift flag adds no second Shift press around it.
    poster->post(key(true, KEY_A, Platform::EVENT_FLAG_SHIFT));
    poster->post(key(false, KEY_A, Platform::EVENT_FLAG_SHIFT));
    poster->post(key(false, KEY_SHIFT));
    expected.insert(expected.end(),
                    {{KeyPress, XK_Shift_L}, {KeyPress, XK_A}, {KeyRelease, XK_A}, {KeyRelease, XK_Shift_L}});
    // 0x7F has no key, so nothing is expected for it.
    poster->post(key(true, 0x7F));  // no such key
    poster->post(key(true, KEY_F20));
    poster->post(key(false, KEY_F20));
    expected.insert(expected.end(), {{KeyPress, XK_F20}, {KeyRelease, XK_F20}});
    end_input();
    std::vector<seen_t> seen;
    ASSERT_TRUE(window->read_until({KeyRelease, XK_Escape}, seen));
    // This drops Escape's press and release from end_input, which expected leaves out.
    seen.resize(seen.size() - 2);
    ASSERT_EQ(seen, expected);
    expect_modifiers_held(seen, expected);
}

// Every key of the table, by the virtual key code of its place on a US
// keyboard, arrives as its symbol.
TEST_F(DesktopInput, EveryKeyCodeOfTheKeyboardArrivesAsItsOwnSymbol) {
    struct Key {
        uint16_t code;
        KeySym symbol;
    };
    // In the order of their codes but for the keypad's digits; Caps Lock's
    // toggle changes none of the keys after it.
    const Key keys[] = {
        {0x00, XK_a},
        {0x01, XK_s},
        {0x02, XK_d},
        {0x03, XK_f},
        {0x04, XK_h},
        {0x05, XK_g},
        {0x06, XK_z},
        {0x07, XK_x},
        {0x08, XK_c},
        {0x09, XK_v},
        {0x0A, XK_section},
        {0x0B, XK_b},
        {0x0C, XK_q},
        {0x0D, XK_w},
        {0x0E, XK_e},
        {0x0F, XK_r},
        {0x10, XK_y},
        {0x11, XK_t},
        {0x12, XK_1},
        {0x13, XK_2},
        {0x14, XK_3},
        {0x15, XK_4},
        {0x16, XK_6},
        {0x17, XK_5},
        {0x18, XK_equal},
        {0x19, XK_9},
        {0x1A, XK_7},
        {0x1B, XK_minus},
        {0x1C, XK_8},
        {0x1D, XK_0},
        {0x1E, XK_bracketright},
        {0x1F, XK_o},
        {0x20, XK_u},
        {0x21, XK_bracketleft},
        {0x22, XK_i},
        {0x23, XK_p},
        {0x24, XK_Return},
        {0x25, XK_l},
        {0x26, XK_j},
        {0x27, XK_apostrophe},
        {0x28, XK_k},
        {0x29, XK_semicolon},
        {0x2A, XK_backslash},
        {0x2B, XK_comma},
        {0x2C, XK_slash},
        {0x2D, XK_n},
        {0x2E, XK_m},
        {0x2F, XK_period},
        {0x30, XK_Tab},
        {0x31, XK_space},
        {0x32, XK_grave},
        {0x33, XK_BackSpace},
        {0x35, XK_Escape},
        {0x36, XK_Super_R},
        {0x37, XK_Super_L},
        {0x38, XK_Shift_L},
        {0x39, XK_Caps_Lock},
        {0x3A, XK_Alt_L},
        {0x3B, XK_Control_L},
        {0x3C, XK_Shift_R},
        {0x3D, XK_Alt_R},
        {0x3E, XK_Control_R},
        {0x40, XK_F17},
        {0x41, XK_KP_Decimal},
        {0x43, XK_KP_Multiply},
        {0x45, XK_KP_Add},
        {0x47, XK_Clear},
        {0x48, XF86XK_AudioRaiseVolume},
        {0x49, XF86XK_AudioLowerVolume},
        {0x4A, XF86XK_AudioMute},
        {0x4B, XK_KP_Divide},
        {0x4C, XK_KP_Enter},
        {0x4E, XK_KP_Subtract},
        {0x4F, XK_F18},
        {0x50, XK_F19},
        {0x51, XK_KP_Equal},
        {0x5A, XK_F20},
        {0x5D, XK_yen},
        {0x5E, XK_underscore},
        {0x5F, XK_KP_Separator},
        {0x60, XK_F5},
        {0x61, XK_F6},
        {0x62, XK_F7},
        {0x63, XK_F3},
        {0x64, XK_F8},
        {0x65, XK_F9},
        {0x66, XK_Eisu_toggle},
        {0x67, XK_F11},
        {0x68, XK_Kana_Lock},
        {0x69, XK_F13},
        {0x6A, XK_F16},
        {0x6B, XK_F14},
        {0x6D, XK_F10},
        {0x6F, XK_F12},
        {0x71, XK_F15},
        {0x72, XK_Insert},
        {0x73, XK_Home},
        {0x74, XK_Prior},
        {0x75, XK_Delete},
        {0x76, XK_F4},
        {0x77, XK_End},
        {0x78, XK_F2},
        {0x79, XK_Next},
        {0x7A, XK_F1},
        {0x7B, XK_Left},
        {0x7C, XK_Right},
        {0x7D, XK_Down},
        {0x7E, XK_Up},
    };
    // The keypad digits are added separately because their codes skip 0x5A, which is F20.
    std::vector<Key> all(std::begin(keys), std::end(keys));
    // The keypad's digits, 0 to 9.
    const uint16_t digits[] = {0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C};
    for (int digit = 0; digit < 10; ++digit) {
        // The X keypad digit symbols run consecutively from XK_KP_0, so adding the digit gives
        // each one.
        all.push_back(Key{digits[digit], KeySym(XK_KP_0 + digit)});
    }
    // Read key by key, as a live client reads them: a keycode lent to a
    // symbol the keyboard lacks is lent to another one a moment later.
    for (const Key& each : all) {
        SCOPED_TRACE(testing::Message() << "key code 0x" << std::hex << each.code);
        poster->post(key(true, each.code));
        poster->post(key(false, each.code));
        std::vector<seen_t> seen;
        // Exactly two events per key, so a wrong symbol is tied to its key code by the trace.
        ASSERT_TRUE(window->read(2, seen));
        EXPECT_EQ(seen, (std::vector<seen_t>{{KeyPress, each.symbol}, {KeyRelease, each.symbol}}));
    }
}

TEST_F(DesktopInput, TextIsTypedCodePointByCodePointAndTheKeyboardIsGivenBackAfterwards) {
    // The characters are a Latin-1 letter, a character with only a Unicode keysym, a surrogate
    // pair for one code point, and a lone low surrogate. "\r\n" is typed as one Return.
    poster->post(text(u"aZ\u00e9\u20ac\xD83D\xDE00\xDC00\r\n"));  // a lone surrogate is left out
    // Empty text types nothing.
    poster->post(text(u""));
    end_input();
    std::vector<seen_t> seen;
    ASSERT_TRUE(window->read_until({KeyRelease, XK_Escape}, seen));
    // Code points without a named symbol use 0x1000000 plus the code point: U+20AC gives
    // 0x10020ac, and U+1F600 gives 0x101f600.
    EXPECT_EQ(seen, clicks(KeyPress, {XK_a, XK_Z, XK_eacute, 0x10020ac, 0x101f600, XK_Return, XK_Escape}));
    EXPECT_EQ(window->keycodes_with(0x10020ac), 1);  // kept for clients that look late
    poster.reset();
    EXPECT_EQ(window->keycodes_with(0x10020ac), 0);
    EXPECT_EQ(window->keycodes_with(0x101f600), 0);
}

TEST_F(DesktopInput, SpareKeycodesGoToTheLeastRecentlyUsedSymbolAndNeverTakeBackALayoutsKey) {
    // SpareKeycodes gets a display connection of its own, separate from the poster and the window.
    Display* own = XOpenDisplay(server->name().c_str());
    ASSERT_NE(own, nullptr);
    {
        Platform::SpareKeycodes spare(own);
        const size_t count = spare.count();
        ASSERT_GT(count, 2u);
        const auto first_lent = std::chrono::steady_clock::now();
        const KeyCode first = spare.lend(0x1000100);
        // Lending `count` symbols fills every spare keycode, and none of the later ones reuses the
        // first.
        for (KeySym symbol = 0x1000101; symbol < 0x1000100 + count; ++symbol) {
            EXPECT_NE(spare.lend(symbol), first);
        }
        EXPECT_EQ(spare.lend(0x1000100), first);  // still lent: now the most recently used
        const KeyCode second = spare.lent(0x1000101);
        // Re-lending 0x1000100 made it the most recent, so the least recent is 0x1000101. Its
        // keycode goes to the new symbol, and it then reads as not lent (0).
        EXPECT_EQ(spare.lend(0x1000200), second);  // all lent: the least recently used goes
        EXPECT_EQ(spare.lent(0x1000101), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - first_lent, 100ms);  // not before clients could look

        // A new layout puts a key on a lent keycode: it is left alone.
        KeySym layout[2] = {XK_q, XK_Q};
        // Another client maps q/Q onto the first lent keycode, as a layout change would.
        XChangeKeyboardMapping(window->display(), first, 2, layout, 1);
        XSync(window->display(), False);
        // The keycode the layout took is not lent again; 0x1000100 gets a different, nonzero one.
        const KeyCode again = spare.lend(0x1000100);
        EXPECT_NE(again, first);
        EXPECT_NE(again, 0);
    }
    // When SpareKeycodes is destroyed, the layout's q on a former spare keycode stays, while its
    // own lent symbols are removed.
    EXPECT_EQ(window->keycodes_with(XK_q), 2);  // the layout's own and the one put on the spare keycode
    EXPECT_EQ(window->keycodes_with(0x1000200), 0);
    XCloseDisplay(own);
}

TEST(DesktopInputWithoutXTest, NothingIsPosted) {
    // This server has no XTEST extension, so the poster cannot move the pointer.
    PrivateXServer server("1280x720x24", {"-extension", "XTEST"});
    ASSERT_TRUE(server.started()) << "no private X server for the desktop backend: " << server.error();
    std::unique_ptr<Platform::Roles> roles = make_desktop_roles(server.name());
    ASSERT_TRUE(roles);
    const Platform::point_t before = roles->event_poster->pointer_location();
    roles->event_poster->post(mouse(Platform::EVENT_MOUSE_MOVED, before.x + 100, before.y + 100));
    // The pointer did not move, although the move was posted 100 pixels away.
    EXPECT_EQ(roles->event_poster->pointer_location().x, before.x);
}

}  // namespace
