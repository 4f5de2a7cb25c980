/*
 * Builds a mouse event from its type, place and button, leaving other fields as the event's
 * default construction sets them.
 */
#include "platform/testing/input_events.h"

Platform::input_event_t mouse(Platform::event_type_t type, double x, double y, uint32_t button) {
    Platform::input_event_t event;
    event.type = type;
    event.location = {x, y};
    event.button = button;
    return event;
}
