#ifndef TAVCAPTURE_PLATFORM_EVENT_POSTER_H
#define TAVCAPTURE_PLATFORM_EVENT_POSTER_H

#include <cstdint>
#include <string>

#include "platform/display_service.h"

namespace Platform {

// Kinds of input event, numbered as the input system numbers them.
enum event_type_t : uint32_t {
    EVENT_NULL = 0,
    EVENT_LEFT_MOUSE_DOWN = 1,
    EVENT_LEFT_MOUSE_UP = 2,
    EVENT_RIGHT_MOUSE_DOWN = 3,
    EVENT_RIGHT_MOUSE_UP = 4,
    EVENT_MOUSE_MOVED = 5,
    EVENT_LEFT_MOUSE_DRAGGED = 6,
    EVENT_RIGHT_MOUSE_DRAGGED = 7,
    EVENT_KEY_DOWN = 10,
    EVENT_KEY_UP = 11,
    EVENT_SCROLL_WHEEL = 22,
    EVENT_OTHER_MOUSE_DOWN = 25,
    EVENT_OTHER_MOUSE_UP = 26,
    EVENT_OTHER_MOUSE_DRAGGED = 27,
};

// Whether events of the kind are mouse events, which have a location.
inline bool is_mouse_event(event_type_t type) {
    return (type >= EVENT_LEFT_MOUSE_DOWN && type <= EVENT_RIGHT_MOUSE_DRAGGED) ||
           (type >= EVENT_OTHER_MOUSE_DOWN && type <= EVENT_OTHER_MOUSE_DRAGGED);
}

// Mouse buttons by number.
enum pointer_button_t : uint32_t {
    POINTER_BUTTON_LEFT = 0,
    POINTER_BUTTON_RIGHT = 1,
    POINTER_BUTTON_CENTER = 2,
};

// Where an event enters the input stream: where the hardware's events enter,
// or where a login session's events do.
enum event_tap_t : uint32_t {
    EVENT_TAP_HID = 0,
    EVENT_TAP_SESSION = 1,
};

// Modifier flags of an event.
enum event_flag_t : uint64_t {
    EVENT_FLAG_NON_COALESCED = 0x100,
    EVENT_FLAG_ALPHA_SHIFT = 0x10000,
    EVENT_FLAG_SHIFT = 0x20000,
    EVENT_FLAG_CONTROL = 0x40000,
    EVENT_FLAG_ALTERNATE = 0x80000,
    EVENT_FLAG_COMMAND = 0x100000,
    EVENT_FLAG_NUMERIC_PAD = 0x200000,
    EVENT_FLAG_HELP = 0x400000,
    EVENT_FLAG_SECONDARY_FN = 0x800000,
};

// One input event as it is posted. The fields that do not belong to the
// event's kind stay zero.
struct input_event_t {
    event_type_t type = EVENT_NULL;
    event_tap_t tap = EVENT_TAP_HID;
    uint64_t flags = 0;
    // Mouse events: where, which button, the click state and a relative
    // movement in whole points.
    point_t location{0, 0};
    uint32_t button = POINTER_BUTTON_LEFT;
    int64_t click_state = 0;
    int64_t delta_x = 0;
    int64_t delta_y = 0;
    // Scroll-wheel events, in pixels: wheel 1 vertical, wheel 2 horizontal,
    // and the gesture phases when `phases` is set.
    int32_t wheel1 = 0;
    int32_t wheel2 = 0;
    bool phases = false;
    int64_t scroll_phase = 0;
    int64_t momentum_phase = 0;
    // Keyboard events: the virtual key and, for typed text, its UTF-16 units.
    uint16_t key_code = 0;
    std::u16string text;
};

// Puts input events into the machine's input stream as if a user made them,
// and tells what the input system knows now. Thread-safe.
class EventPoster {
public:
    virtual ~EventPoster() = default;

    // Where the pointer is now.
    virtual point_t pointer_location() = 0;
    // Whether the button is held now, as the input system sees it.
    virtual bool button_pressed(uint32_t button) = 0;
    // A mouse event moves the pointer to its location; a down or up event
    // presses or lets go of its button.
    virtual void post(const input_event_t& event) = 0;
    // The accessibility role of the focused user-interface element
    // ("AXGroup", "AXTextField", ...); false when no element has the focus
    // or it tells no role.
    virtual bool focused_element_role(std::string& role) = 0;
};

}  // namespace Platform

#endif
