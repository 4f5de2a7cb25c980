#ifndef TAVCAPTURE_PLATFORM_DISPLAY_SERVICE_H
#define TAVCAPTURE_PLATFORM_DISPLAY_SERVICE_H

#include <cstdint>
#include <vector>

namespace Platform {

using display_id_t = uint32_t;

// A rectangle in global display coordinates, in points; the main display's
// origin is (0, 0).
struct rect_t {
    double x;
    double y;
    double width;
    double height;
};

struct extent_t {
    double width;
    double height;
};

// A point in global display coordinates, in points.
struct point_t {
    double x;
    double y;
};

// One mode of a display: its size in points and its pixels per point.
struct display_mode_t {
    uint32_t number;
    uint32_t width;
    uint32_t height;
    float density;
};

// Flags of a reconfiguration notice.
enum display_change_flags_t : uint32_t {
    DISPLAY_BEGIN_CONFIGURATION = 0x1,
    DISPLAY_MOVED = 0x2,
    DISPLAY_SET_MAIN = 0x4,
    DISPLAY_SET_MODE = 0x8,
    DISPLAY_ADD = 0x10,
    DISPLAY_REMOVE = 0x20,
    DISPLAY_ENABLED = 0x100,
    DISPLAY_DISABLED = 0x200,
    DISPLAY_MIRROR = 0x400,
    DISPLAY_UNMIRROR = 0x800,
    DISPLAY_DESKTOP_SHAPE_CHANGED = 0x1000,
};

// Told of every change of the display configuration: once with
// DISPLAY_BEGIN_CONFIGURATION before a display changes, once with what
// changed after. It may be called on any thread and may call the service.
using display_reconfiguration_callback_t = void (*)(display_id_t display, uint32_t flags, void* user);

// The displays of the machine. Thread-safe. Operations on a display that is
// not known answer zero, false or nothing.
class DisplayService {
public:
    virtual ~DisplayService() = default;

    // The active displays (asleep ones are not active), at most `max`, main
    // display first. False, with `ids` untouched, when the list cannot be read.
    virtual bool active_displays(uint32_t max, std::vector<display_id_t>& ids) = 0;
    // 0 when there is no display.
    virtual display_id_t main_display() = 0;
    virtual rect_t bounds(display_id_t display) = 0;
    // Physical size in millimetres.
    virtual extent_t physical_size(display_id_t display) = 0;

    virtual bool current_mode_number(display_id_t display, uint32_t& number) = 0;
    virtual uint32_t mode_count(display_id_t display) = 0;
    virtual bool mode_at(display_id_t display, uint32_t index, display_mode_t& mode) = 0;

    virtual bool is_asleep(display_id_t display) = 0;
    // Declares the user active, which wakes sleeping displays; returns when done.
    virtual void wake() = 0;

    // A pair registered twice is told once; false when it is already registered.
    virtual bool add_reconfiguration_callback(display_reconfiguration_callback_t callback, void* user) = 0;
    // Once this returns, the pair is not called again. False when it was not registered.
    virtual bool remove_reconfiguration_callback(display_reconfiguration_callback_t callback, void* user) = 0;
};

}  // namespace Platform

#endif
