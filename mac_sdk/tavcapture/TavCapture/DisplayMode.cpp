/*
 * Keeps the list of active displays, reads each display's current mode and its size in pixels, and
 * reacts to display reconfiguration. Each refresh puts a whole new id vector into a shared slot,
 * so readers that hold the old list keep it intact. The reconfiguration callback only hands the
 * change to the StreamManager's main loop. There, a change in the display set or a mode change
 * resets capture, rebuilds the encoder and sends the new video parameters to the controllers.
 */
#include "TavCapture/DisplayMode.h"

#include <cassert>

#include "TavCapture/ScreenCaptureManager.h"
#include "TavCapture/StreamManager.h"

namespace {

// A display came, went, or was switched on or off.
const uint32_t DISPLAYS_CHANGED =
    Platform::DISPLAY_ADD | Platform::DISPLAY_REMOVE | Platform::DISPLAY_ENABLED | Platform::DISPLAY_DISABLED;

void rebuildAfterChange(StreamManager& manager) {
    ScreenCaptureManager::resetCaprture();
    manager.resetEncoder();
    manager.send_video_params_update();
}

// On the main thread. A change that brings both kinds of flag rebuilds twice.
void handleDisplayChange(StreamManager& manager, Platform::display_id_t display, uint32_t flags) {
    // Capture and the encoder are rebuilt only on the main thread; the callback reaches this point
    // through runOnMainLoop.
    assert(manager.platform().main_loop->is_main_thread());
    Platform::SystemLog& log = *manager.platform().system_log;
    if ((flags & DISPLAYS_CHANGED) != 0) {
        // For a change in the display set, controllers get the device list before capture is
        // rebuilt.
        manager.send_query_devices_update();
        rebuildAfterChange(manager);
        log.log("display id = %d flags = %d", int(display), int(flags));
    }
    if ((flags & Platform::DISPLAY_SET_MODE) != 0) {
        log.log("display id = %d flags = %d", int(display), int(flags));
        rebuildAfterChange(manager);
    }
}

}  // namespace

DisplayList::DisplayList(Platform::DisplayService& service) : _service(service) {
    // Starts with an empty list, so displays() never returns null.
    _displays.set(std::make_shared<const ids_t>());
}

bool DisplayList::refresh() {
    auto ids = std::make_shared<ids_t>();
    // MAX_DISPLAYS is passed as the limit, and the resize below still caps any longer result at
    // 32.
    if (!_service.active_displays(MAX_DISPLAYS, *ids)) {
        return false;
    }
    if (ids->size() > MAX_DISPLAYS) {
        ids->resize(MAX_DISPLAYS);
    }
    // Replaced only on success, so a failed read keeps the previous list.
    _displays.set(std::move(ids));
    return true;
}

std::shared_ptr<const DisplayList::ids_t> DisplayList::displays() const { return _displays.get(); }

uint32_t DisplayList::displayCount() const { return static_cast<uint32_t>(_displays.get()->size()); }

void getDisplayModeByDisplay(Platform::DisplayService& service, Platform::display_id_t display,
                             Platform::display_mode_t& mode) {
    uint32_t current = 0;
    // When the current mode number cannot be read, `mode` keeps what the caller put in it.
    if (!service.current_mode_number(display, current)) {
        return;
    }
    const uint32_t count = service.mode_count(display);
    for (uint32_t index = 0; index < count; ++index) {
        Platform::display_mode_t candidate{};
        // A mode whose lookup fails is skipped, and the search goes on.
        if (service.mode_at(display, index, candidate) && candidate.number == current) {
            mode = candidate;
            return;
        }
    }
}

Platform::display_mode_t currentDisplayMode(Platform::DisplayService& service,
                                            Platform::display_id_t display) {
    const Platform::rect_t bounds = service.bounds(display);
    // Start values for when no mode matches: a display with 1440x900 bounds reports 1440x900 at
    // density 1.
    Platform::display_mode_t mode{0, static_cast<uint32_t>(bounds.width),
                                  static_cast<uint32_t>(bounds.height), 1.0f};
    getDisplayModeByDisplay(service, display, mode);
    return mode;
}

Platform::extent_t GetDisplayNativeResolution(Platform::DisplayService& service,
                                              Platform::display_id_t display) {
    const Platform::display_mode_t mode = currentDisplayMode(service, display);
    // For example, a 1440x900 mode at density 2 gives 2880x1800.
    const float width = static_cast<float>(mode.width) * mode.density;
    const float height = static_cast<float>(mode.height) * mode.density;
    return Platform::extent_t{width, height};
}

void displayConfigurationChanged(Platform::display_id_t display, uint32_t flags, void* user) {
    StreamManager* manager = static_cast<StreamManager*>(user);
    // Display and flags are captured by value for the later main-loop task; the manager must
    // outlive that task.
    manager->runOnMainLoop([manager, display, flags] { handleDisplayChange(*manager, display, flags); });
}
