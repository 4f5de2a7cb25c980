#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_EVENT_POSTER_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_EVENT_POSTER_H

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_poster.h"
#include "platform/pointer_state.h"

namespace Platform {

// The simulated machine's input stream: it keeps what is posted, moves the
// shared pointer to where posted mouse events are, and holds the buttons
// they press.
class HeadlessEventPoster : public EventPoster, public InputSimulation {
public:
    explicit HeadlessEventPoster(std::shared_ptr<PointerState> pointer);

    point_t pointer_location() override;
    bool button_pressed(uint32_t button) override;
    void post(const input_event_t& event) override;
    bool focused_element_role(std::string& role) override;

    std::vector<input_event_t> posted() const override;
    uint64_t posted_count() const override;
    void set_focused_element_role(const std::string& role) override;

private:
    static const uint32_t BUTTONS = 32;

    // Under mutex_: presses or lets go of a button; others than 0 to 31 are never held.
    void hold(uint32_t button, bool held);

    const std::shared_ptr<PointerState> pointer_;
    // Guards the members below and orders the posts; only the pointer is
    // called while it is held.
    mutable std::mutex mutex_;
    // Bit n: button n is held.
    uint32_t buttons_;
    std::deque<input_event_t> posted_;
    uint64_t posted_count_;
    std::string focused_role_;
};

}  // namespace Platform

#endif
