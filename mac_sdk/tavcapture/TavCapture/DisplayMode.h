#ifndef TAVCAPTURE_TAVCAPTURE_DISPLAYMODE_H
#define TAVCAPTURE_TAVCAPTURE_DISPLAYMODE_H

#include <cstdint>

#include "platform/display_service.h"

// The display reconfiguration callback, registered at start-up with the
// StreamManager as its user pointer.
void displayConfigurationChanged(Platform::display_id_t display, uint32_t flags, void* user);

#endif
