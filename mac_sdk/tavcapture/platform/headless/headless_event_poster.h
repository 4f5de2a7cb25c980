#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_EVENT_POSTER_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_EVENT_POSTER_H

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_poster.h"
#include "platform/pasteboard.h"
#include "platform/simulation.h"
#include "thread/mutex.h"

namespace Platform {

// The simulated machine's input stream: it keeps what is posted, moves the
// shared pointer to where posted mouse events are, and holds the buttons
// they press. Key-down events go to a text field that always has the
// keyboard focus: typed text is added to it, Command-V adds the pasteboard's
// text and Command-C copies the field's whole text to the pasteboard, as an
// application would.
class HeadlessEventPoster : public EventPoster, public InputSimulation {
public:
    // The virtual keys of C and V.
    static const uint16_t KEY_C = 8;
    static const uint16_t KEY_V = 9;

    HeadlessEventPoster(std::shared_ptr<PointerState> pointer, std::shared_ptr<Pasteboard> pasteboard,
                        std::shared_ptr<PasteboardSimulation> applications);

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
    void hold(uint32_t button, bool held) REQUIRES(mutex_);
    // Under mutex_: what a key-down event does to the text field.
    void edit_field(const input_event_t& event) REQUIRES(mutex_);

    const std::shared_ptr<PointerState> pointer_;
    const std::shared_ptr<Pasteboard> pasteboard_;
    const std::shared_ptr<PasteboardSimulation> applications_;
    // Guards the members below and orders the posts; only the pointer and
    // the pasteboard are called while it is held.
    mutable Pivrel::Mutex mutex_;
    // Bit n: button n is held.
    uint32_t buttons_ GUARDED_BY(mutex_);
    std::deque<input_event_t> posted_ GUARDED_BY(mutex_);
    uint64_t posted_count_ GUARDED_BY(mutex_);
    std::string focused_role_ GUARDED_BY(mutex_);
    std::u16string field_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
