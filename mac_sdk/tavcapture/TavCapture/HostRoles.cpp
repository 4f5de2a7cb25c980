/*
 * Picks out of one backend's roles the handles each host class takes; each copy shares the
 * backend's objects rather than making new ones.
 */
#include "TavCapture/HostRoles.h"

EncoderRoles encoderRoles(const Platform::Roles& platform) {
    // Brace order follows EncoderRoles' fields: log, queue maker, then compression, null on a
    // backend without sessions.
    return EncoderRoles{platform.system_log, platform.make_serial_queue, platform.compression};
}

ScreenCaptureManager::Roles screenCaptureRoles(const Platform::Roles& platform) {
    return ScreenCaptureManager::Roles{platform.screen_stream, platform.display_service, platform.main_loop,
                                       platform.process_control, platform.system_log};
}

ControlEventManager::Roles controlEventRoles(const Platform::Roles& platform) {
    return ControlEventManager::Roles{platform.event_poster, platform.display_service, platform.main_loop,
                                      platform.system_log};
}
