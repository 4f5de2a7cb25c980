/*
 * Assembles the simulated machine's roles. Settings are parsed first, so a bad value returns null
 * before anything is built. One display service and one pointer are then shared by the screen
 * stream's frame sources, the event poster and the simulation controls. Each object is stored both
 * as the host's role and as its simulation control, so tests drive the very object the host uses.
 */
#include "platform/headless/headless_roles.h"

#include "platform/headless/headless_accessibility.h"
#include "platform/headless/headless_audio_devices.h"
#include "platform/headless/headless_cursor_source.h"
#include "platform/headless/headless_display_service.h"
#include "platform/headless/headless_event_poster.h"
#include "platform/headless/headless_frame_source.h"
#include "platform/headless/headless_pasteboard.h"
#include "platform/headless/headless_pointer.h"
#include "platform/src/common_roles.h"
#include "platform/src/paced_screen_stream.h"

namespace Platform {

std::unique_ptr<Roles> create_headless_roles(const Settings& settings, std::string& error) {
    std::vector<display_spec_t> displays;
    content_answer_t content_answer = content_answer_t::answer;
    if (!HeadlessDisplayService::parse_displays(settings.displays, displays, error) ||
        !PacedScreenStreamService::parse_content_answer(settings.screen_content, content_answer, error)) {
        return nullptr;
    }
    std::unique_ptr<Roles> roles(new Roles);
    fill_common_roles(settings, *roles);
    auto display_service = std::make_shared<HeadlessDisplayService>(displays);
    roles->display_service = display_service;
    roles->simulation.displays = display_service;
    auto pointer = std::make_shared<HeadlessPointer>(display_service);
    roles->simulation.pointer = pointer;
    // Each stream gets its own frame source. The lambda holds copies of the shared display service
    // and pointer, so sources made later still reach the same objects.
    auto make_source = [display_service, pointer](const shareable_display_t& display) {
        return std::unique_ptr<FrameSource>(
            new HeadlessFrameSource(display_service, pointer, display.display_id));
    };
    auto screen_stream = std::make_shared<PacedScreenStreamService>(display_service, make_source,
                                                                    roles->make_serial_queue, content_answer);
    roles->screen_stream = screen_stream;
    roles->simulation.screen_streams = screen_stream;
    auto pasteboard = std::make_shared<HeadlessPasteboard>();
    roles->pasteboard = pasteboard;
    roles->simulation.pasteboard = pasteboard;
    // Passing the pointer lets posted input move what captured pictures show. The same pasteboard
    // object fills both of the poster's pasteboard parameters.
    auto event_poster = std::make_shared<HeadlessEventPoster>(pointer, pasteboard, pasteboard);
    roles->event_poster = event_poster;
    roles->simulation.input = event_poster;
    auto accessibility = std::make_shared<HeadlessAccessibility>();
    roles->accessibility = accessibility;
    roles->simulation.accessibility = accessibility;
    auto cursor_source = std::make_shared<HeadlessCursorSource>();
    roles->cursor_source = cursor_source;
    roles->simulation.cursor = cursor_source;
    auto audio_devices = std::make_shared<HeadlessAudioDevices>(roles->make_serial_queue);
    roles->audio_devices = audio_devices;
    roles->simulation.audio_devices = audio_devices;
    return roles;
}

}  // namespace Platform
