/*
 * Builds the desktop's services against one X server. The display service, pasteboard, cursor
 * source and event poster are created in that order, each only after the one before succeeds, so
 * `error` keeps the first failure's reason and nothing is returned. The common roles are filled
 * first, then accessibility, paced screen stream and audio devices are built on the services just
 * made.
 */
#include "platform/desktop/desktop_roles.h"

#include "platform/desktop/desktop_accessibility.h"
#include "platform/desktop/desktop_audio_devices.h"
#include "platform/desktop/desktop_cursor_source.h"
#include "platform/desktop/desktop_display_service.h"
#include "platform/desktop/desktop_event_poster.h"
#include "platform/desktop/desktop_frame_source.h"
#include "platform/desktop/desktop_pasteboard.h"
#include "platform/src/common_roles.h"
#include "platform/src/paced_screen_stream.h"

namespace Platform {

namespace {

// A zero or negative wait falls back: 0 ms gives the fallback, such as the pasteboard's 2000 ms.
std::chrono::milliseconds or_default(std::chrono::milliseconds wait, std::chrono::milliseconds fallback) {
    return wait.count() > 0 ? wait : fallback;
}

}  // namespace

// Only checks that the server answers; creating the roles can still fail.
bool desktop_usable(const Settings& settings) { return x_server_reachable(settings.x_display); }

std::unique_ptr<Roles> create_desktop_roles(const Settings& settings, std::string& error) {
    std::shared_ptr<DesktopDisplayService> display_service =
        DesktopDisplayService::create(settings.x_display, error);
    std::shared_ptr<DesktopPasteboard> pasteboard =
        display_service
            ? DesktopPasteboard::create(settings.x_display, error,
                                        or_default(settings.answer_wait, DesktopPasteboard::ANSWER_WAIT))
            : nullptr;
    std::shared_ptr<DesktopCursorSource> cursor_source =
        pasteboard ? DesktopCursorSource::create(settings.x_display, error) : nullptr;
    std::shared_ptr<DesktopEventPoster> event_poster =
        cursor_source ? DesktopEventPoster::create(settings.x_display, error) : nullptr;
    if (!event_poster) {
        return nullptr;
    }
    std::unique_ptr<Roles> roles(new Roles);
    fill_common_roles(settings, *roles);
    roles->display_service = display_service;
    roles->pasteboard = pasteboard;
    roles->cursor_source = cursor_source;
    roles->event_poster = event_poster;
    roles->accessibility =
        std::make_shared<DesktopAccessibility>(event_poster->can_post(), roles->system_log);
    const std::string x_display = settings.x_display;
    // Captures the display service and a copy of the display name, so the frame sources built
    // later do not depend on `settings` outliving this call.
    auto make_source = [display_service, x_display](const shareable_display_t& display) {
        return std::unique_ptr<FrameSource>(
            new DesktopFrameSource(display_service, x_display, display.display_id));
    };
    roles->screen_stream = std::make_shared<PacedScreenStreamService>(
        display_service, make_source, roles->make_serial_queue, content_answer_t::answer);
    // The wait falls back to the audio devices' own default timeout, not the pasteboard's.
    roles->audio_devices = std::make_shared<DesktopAudioDevices>(
        settings.pulse_server, roles->make_serial_queue, roles->system_log,
        or_default(settings.answer_wait, DesktopAudioDevices::DEFAULT_TIMEOUT));
    return roles;
}

}  // namespace Platform
