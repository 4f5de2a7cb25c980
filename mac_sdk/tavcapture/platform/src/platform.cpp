/*
 * Picks a platform backend from the settings and builds its roles. A backend named in the settings
 * must match a name in BACKENDS exactly; with no name, the first backend in table order whose
 * usability check passes wins. Settings come from environment variables, each empty when unset.
 */
#include "platform/platform.h"

#include <cstdlib>

#include "platform/desktop/desktop_roles.h"
#include "platform/headless/headless_roles.h"

namespace Platform {

const char* const SIMULATED_BACKEND = "headless";
const char* const DESKTOP_BACKEND = "desktop";

namespace {

struct backend_t {
    const char* name;
    // Whether the backend can run here; asked only when no backend is named.
    bool (*usable)(const Settings& settings);
    std::unique_ptr<Roles> (*create)(const Settings& settings, std::string& error);
};

bool always(const Settings& /*settings*/) { return true; }

// In order of preference. A backend on the real desktop goes before the
// headless one, usable when the machine has a desktop to share.
const backend_t BACKENDS[] = {
    {DESKTOP_BACKEND, &desktop_usable, &create_desktop_roles},
    {SIMULATED_BACKEND, &always, &create_headless_roles},
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The headless entry is always usable, so an empty name never yields null here; only an unknown
// name does.
const backend_t* choose(const Settings& settings) {
    const std::string& name = settings.backend;
    for (const backend_t& backend : BACKENDS) {
        if (name.empty() ? backend.usable(settings) : name == backend.name) {
            return &backend;
        }
    }
    return nullptr;
}

}  // namespace

Settings settings_from_environment() {
    Settings settings;
    settings.backend = environment("TAVRINE_PLATFORM");
    settings.x_display = environment("DISPLAY");
    settings.displays = environment("TAVRINE_HEADLESS_DISPLAYS");
    settings.screen_content = environment("TAVRINE_HEADLESS_SCREEN_CONTENT");
    return settings;
}

std::unique_ptr<Roles> create_roles(const Settings& settings, std::string& error) {
    const backend_t* backend = choose(settings);
    if (backend == nullptr) {
        // For the name "x", the message reads: unknown platform backend "x"; available: desktop
        // headless.
        error = "unknown platform backend \"" + settings.backend + "\"; available:";
        for (const backend_t& known : BACKENDS) {
            error += std::string(" ") + known.name;
        }
        return nullptr;
    }
    // A failed create returns null with whatever error the backend set; the name and the log line
    // are recorded only on success.
    std::unique_ptr<Roles> roles = backend->create(settings, error);
    if (roles) {
        roles->backend = backend->name;
        roles->system_log->log("platform backend = %s (%s)", backend->name,
                               settings.backend.empty() ? "chosen automatically" : "chosen by setting");
    }
    return roles;
}

}  // namespace Platform
