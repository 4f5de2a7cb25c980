#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_ROLES_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_ROLES_H

#include <memory>
#include <string>

#include "platform/platform.h"

namespace Platform {

// The simulated machine: deterministic, in this process, always available.
std::unique_ptr<Roles> create_headless_roles(const Settings& settings, std::string& error);

}  // namespace Platform

#endif
