#ifndef TAVCAPTURE_PLATFORM_SRC_COMMON_ROLES_H
#define TAVCAPTURE_PLATFORM_SRC_COMMON_ROLES_H

#include "platform/platform.h"

namespace Platform {

// Fills the roles every backend on this system shares: main loop, serial
// queues, system log, process control and video compression. Caps the C
// library's arenas for the process first, before the roles start threads.
void fill_common_roles(const Settings& settings, Roles& roles);

}  // namespace Platform

#endif
