#ifndef TAVCAPTURE_TAVCAPTURE_DISPLAYMODE_H
#define TAVCAPTURE_TAVCAPTURE_DISPLAYMODE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "TavCapture/SharedSlot.h"
#include "platform/display_service.h"

// The active displays as last read: position i is display index i
// everywhere in the capture host (capturer, encoder and header i, the
// display of a mouse move, resolution record i). At most 32. Thread-safe:
// a refresh replaces the list whole.
class DisplayList {
public:
    using ids_t = std::vector<Platform::display_id_t>;
    static const uint32_t MAX_DISPLAYS = 32;

    explicit DisplayList(Platform::DisplayService& service);
    DisplayList(const DisplayList&) = delete;
    DisplayList& operator=(const DisplayList&) = delete;

    // Reads the active displays, in the order the system gives them; false,
    // with the list as it was, when they cannot be read.
    bool refresh();
    // The list as last refreshed; empty before the first refresh.
    std::shared_ptr<const ids_t> displays() const;
    uint32_t displayCount() const;

private:
    Platform::DisplayService& _service;
    SharedSlot<const ids_t> _displays;
};

// Fills `mode` with the display's current mode, found by its number among
// the display's modes; leaves it as it is when no mode matches.
void getDisplayModeByDisplay(Platform::DisplayService& service, Platform::display_id_t display,
                             Platform::display_mode_t& mode);
// The display's current mode; when no mode matches, its bounds' size at one
// pixel per point.
Platform::display_mode_t currentDisplayMode(Platform::DisplayService& service,
                                            Platform::display_id_t display);
// The current mode's size in pixels: width and height times the density,
// each product in 32-bit floating point.
Platform::extent_t GetDisplayNativeResolution(Platform::DisplayService& service,
                                              Platform::display_id_t display);

// The display reconfiguration callback, registered at start-up with the
// StreamManager as its user pointer: it hands the change to the main loop,
// which tells the controllers and rebuilds capture.
void displayConfigurationChanged(Platform::display_id_t display, uint32_t flags, void* user);

#endif
