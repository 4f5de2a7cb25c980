#ifndef TAVCAPTURE_PLATFORM_TESTING_INPUT_EVENTS_H
#define TAVCAPTURE_PLATFORM_TESTING_INPUT_EVENTS_H

#include <cstdint>

#include "platform/event_poster.h"

// A mouse event of that kind at that place.
Platform::input_event_t mouse(Platform::event_type_t type, double x, double y, uint32_t button = 0);

#endif
