#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_DISPLAY_SERVICE_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_DISPLAY_SERVICE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/display_service.h"
#include "platform/simulation.h"
#include "platform/src/reconfiguration_callbacks.h"
#include "thread/mutex.h"

namespace Platform {

// The displays of the simulated machine, held in memory.
class HeadlessDisplayService : public DisplayService, public DisplaySimulation {
public:
    // Displays get ids 1, 2, ... in the order given.
    explicit HeadlessDisplayService(const std::vector<display_spec_t>& displays);

    // "WIDTHxHEIGHT[@DENSITY]" entries, comma-separated; empty text gives
    // one 1920x1080 display. False, with the reason, for anything else.
    static bool parse_displays(const std::string& text, std::vector<display_spec_t>& displays,
                               std::string& error);
    static bool valid(const display_spec_t& spec);

    bool active_displays(uint32_t max, std::vector<display_id_t>& ids) override;
    display_id_t main_display() override;
    rect_t bounds(display_id_t display) override;
    extent_t physical_size(display_id_t display) override;
    bool current_mode_number(display_id_t display, uint32_t& number) override;
    uint32_t mode_count(display_id_t display) override;
    bool mode_at(display_id_t display, uint32_t index, display_mode_t& mode) override;
    bool is_asleep(display_id_t display) override;
    void wake() override;
    bool add_reconfiguration_callback(display_reconfiguration_callback_t callback, void* user) override;
    bool remove_reconfiguration_callback(display_reconfiguration_callback_t callback, void* user) override;

    display_id_t add_display(const display_spec_t& spec) override;
    bool remove_display(display_id_t display) override;
    bool set_mode(display_id_t display, const display_spec_t& spec) override;
    bool set_asleep(display_id_t display, bool asleep) override;
    void notify(display_id_t display, uint32_t flags) override;
    void set_list_failure(bool failing) override;
    unsigned int wake_count() const override;
    unsigned int callback_count() const override;

private:
    struct display_t {
        display_id_t id;
        std::vector<display_mode_t> modes;
        size_t current;
        bool asleep;
        const display_mode_t& mode() const { return modes[current]; }
    };
    using notice_t = display_notice_t;

    static const display_t* find(const std::vector<display_t>& displays, display_id_t display);
    // The left edge of a display in a layout, or -1 when it is not there.
    static double origin(const std::vector<display_t>& displays, display_id_t display);
    // Under mutex_: the mode of `spec` on the display, added when it has none alike.
    void choose_mode(display_t& display, const display_spec_t& spec) REQUIRES(mutex_);

    // Applies `change` to a copy of the displays under mutex_; the change
    // adds the notices of the displays it changes, and the displays that move
    // or become main are added. The begin notices go out before the copy
    // replaces the displays, the others after.
    template <typename Change>
    bool reconfigure(Change change);

    // Guards the display state; no callback runs under it.
    mutable Pivrel::Mutex mutex_;
    std::vector<display_t> displays_ GUARDED_BY(mutex_);
    display_id_t next_id_ GUARDED_BY(mutex_);
    uint32_t next_mode_number_ GUARDED_BY(mutex_);
    bool list_failure_ GUARDED_BY(mutex_);
    unsigned int wake_count_ GUARDED_BY(mutex_);
    // Their order is held across a change, so its notices arrive together.
    ReconfigurationCallbacks callbacks_;
};

}  // namespace Platform

#endif
