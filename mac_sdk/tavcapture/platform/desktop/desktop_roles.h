#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_ROLES_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_ROLES_H

#include <memory>
#include <string>

#include "platform/platform.h"

namespace Platform {

// The machine's own desktop: the X server the settings or DISPLAY name.
std::unique_ptr<Roles> create_desktop_roles(const Settings& settings, std::string& error);

// Whether that X server answers.
bool desktop_usable(const Settings& settings);

}  // namespace Platform

#endif
