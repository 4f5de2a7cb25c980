#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_EVENT_POSTER_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_EVENT_POSTER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop/spare_keycodes.h"
#include "platform/desktop/x_connection.h"
#include "platform/event_poster.h"
#include "thread/mutex.h"

namespace Platform {

// Input for the X server's desktop, made with its XTest extension.
// - Mouse events move the pointer to their location, in whole pixels; a move
//   or drag with a relative movement moves the pointer by it instead, so
//   programs that follow the movement see it.
// - Buttons 0 left, 1 right, 2 centre are X's buttons 1, 3, 2; buttons 3 to
//   31 are X's buttons 8 to 36.
// - Scroll-wheel pixels add up to wheel clicks, PIXELS_PER_CLICK each; what
//   is left over waits for the next event in the same direction.
// - Key events press or let go of the key their virtual key code names, found
//   by its key symbol; a symbol the keyboard lacks, or has only with a
//   modifier (the keypad's digits without Num Lock), goes on a spare keycode.
// - Shift, Control, Alternate and Command flags of key and button events are
//   pressed, as Shift, Control, Alt and Super, around the event when the
//   keyboard does not hold them already and the event's key is not one of them.
//   Caps Lock, a toggle, is left to its own key's events; Help, Fn and the
//   keypad flag have no X modifier.
// - A key-down at the session tap types its text, each code point through a
//   spare keycode mapped to its symbol.
// No element tells an accessibility role.
class DesktopEventPoster : public EventPoster {
public:
    // Wheel pixels in one click: three lines of ten pixels, what a click
    // scrolls in most programs.
    static const int PIXELS_PER_CLICK = 30;

    // Null with the reason when the server cannot be reached.
    static std::shared_ptr<DesktopEventPoster> create(const std::string& x_display, std::string& error);
    ~DesktopEventPoster() override;
    DesktopEventPoster(const DesktopEventPoster&) = delete;
    DesktopEventPoster& operator=(const DesktopEventPoster&) = delete;

    // Whether the server takes made-up input; without XTest nothing is posted.
    bool can_post() const { return xtest_; }

    point_t pointer_location() override;
    bool button_pressed(uint32_t button) override;
    void post(const input_event_t& event) override;
    bool focused_element_role(std::string& role) override;

private:
    static const uint32_t BUTTONS = 32;

    explicit DesktopEventPoster(std::unique_ptr<XConnection> connection);
    // The members below are used under mutex_.
    void post_mouse(const input_event_t& event);
    void post_wheel(const input_event_t& event);
    void post_key(const input_event_t& event);
    void type_text(const std::u16string& text);
    // Wheel pixels onto what is left over of one wheel, and its clicks made.
    void scroll(int64_t& rest, int64_t pixels, unsigned int forward, unsigned int backward);
    // Presses the modifiers of the flags the keyboard does not hold around
    // `action`, which presses or lets go of `key` (0: none), not itself.
    void with_modifiers(uint64_t flags, KeyCode key, const std::function<void()>& action);
    // Takes the events the server sends this connection: keyboard mapping changes.
    void drain_events();

    Pivrel::Mutex mutex_;
    const std::unique_ptr<XConnection> connection_;
    const bool xtest_;
    SpareKeycodes spare_;
    // Bit n: button n from 3 on is held; the server tells of buttons 0 to 2.
    uint32_t other_buttons_;
    // Wheel pixels not yet a click: vertical, horizontal.
    int64_t rest_[2];
};

}  // namespace Platform

#endif
