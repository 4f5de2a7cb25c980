#ifndef TAVCAPTURE_PLATFORM_TESTING_BACKEND_DRIVER_H
#define TAVCAPTURE_PLATFORM_TESTING_BACKEND_DRIVER_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

// A machine for a contract suite, of the size asked for: one display.
struct machine_t {
    uint32_t width = 1280;
    uint32_t height = 720;
    // The desktop backend also gets a sound server of its own, whose default
    // output is an ordinary sink named "speakers".
    bool sound = false;
    Platform::terminate_function_t terminate = nullptr;
};

// Makes a backend's roles on a machine of the test's own and does there what
// other programs or the user would, so that one test body checks every
// backend: the simulated machine turns the switches of its simulation, the
// desktop backend runs on a private X server (and sound server) whose other
// clients act.
class BackendDriver {
public:
    // Fails the test and returns null when the backend or its servers do not
    // start: the desktop's servers are part of every test run.
    static std::unique_ptr<BackendDriver> start(const std::string& backend, const machine_t& machine = {});
    virtual ~BackendDriver() = default;

    Platform::Roles& roles() { return *roles_; }

    // The main display takes a mode of that size in points.
    virtual bool set_main_size(uint32_t width, uint32_t height) = 0;
    // Another application copies text, or an image, and owns the pasteboard
    // until the next copy.
    virtual void copy_text(const std::string& text) = 0;
    virtual void copy_image() = 0;
    // The machine shows an opaque red cursor of that size and hot spot, in points.
    virtual void show_red_cursor(uint32_t width, uint32_t height, uint32_t hot_x, uint32_t hot_y) = 0;
    // Something on the main display changes, so a stream has a new picture to give.
    virtual void change_screen() = 0;

protected:
    std::unique_ptr<Platform::Roles> roles_;
};

#endif
