#ifndef TAVCAPTURE_PLATFORM_PLATFORM_H
#define TAVCAPTURE_PLATFORM_PLATFORM_H

// Everything the capture host asks of the operating system, as a set of role
// interfaces made by one factory for the chosen backend. The host includes
// the role headers only, never a backend's.

#include <chrono>
#include <memory>
#include <string>

#include "platform/accessibility.h"
#include "platform/audio_devices.h"
#include "platform/compression_session.h"
#include "platform/cursor_source.h"
#include "platform/display_service.h"
#include "platform/event_poster.h"
#include "platform/main_loop.h"
#include "platform/pasteboard.h"
#include "platform/process_control.h"
#include "platform/screen_stream.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

namespace Platform {

// The backend that simulates a whole machine in this process, deterministic
// and always available: what tests choose.
extern const char* const SIMULATED_BACKEND;
// The backend that shares this machine's own desktop.
extern const char* const DESKTOP_BACKEND;

struct Settings {
    // The backend by name; empty picks the machine's own desktop when its
    // X server answers, the simulated machine otherwise.
    std::string backend;
    // The X server of the desktop backend; empty takes DISPLAY.
    std::string x_display;
    // The sound server of the desktop backend; empty takes libpulse's own
    // choice (PULSE_SERVER, then the user's server).
    std::string pulse_server;
    // How long the desktop backend waits for its sound server, and for
    // another client's answer on the pasteboard; zero keeps each one's own
    // limit. Tests on a busy machine give more.
    std::chrono::milliseconds answer_wait{0};
    // A simulated machine's displays: "WIDTHxHEIGHT[@DENSITY]" in points,
    // comma-separated; empty gives one 1920x1080 display.
    std::string displays;
    // How a simulated machine answers screen content queries: "answer"
    // (empty text too), "fail" or "never".
    std::string screen_content;
    // How the process ends; null ends it directly.
    terminate_function_t terminate = nullptr;
};

// The simulation controls, declared in "platform/simulation.h": for tests
// and the backends that offer them, never for the capture host.
class AccessibilitySimulation;
class AudioDeviceSimulation;
class CursorSimulation;
class DisplaySimulation;
class InputSimulation;
class PasteboardSimulation;
class PointerState;
class ScreenStreamSimulation;
class SystemLogHistory;

// What a simulated or recording backend lets tests drive and inspect.
// Members are null where a backend has nothing of the kind.
struct Simulation {
    std::shared_ptr<DisplaySimulation> displays;
    std::shared_ptr<SystemLogHistory> system_log;
    // Other applications' copies, and the cursor the machine shows.
    std::shared_ptr<PasteboardSimulation> pasteboard;
    std::shared_ptr<CursorSimulation> cursor;
    std::shared_ptr<ScreenStreamSimulation> screen_streams;
    // Where the pointer is; posted input moves it and captured pictures show it.
    std::shared_ptr<PointerState> pointer;
    std::shared_ptr<AudioDeviceSimulation> audio_devices;
    // What was posted as input, and the focused element's role.
    std::shared_ptr<InputSimulation> input;
    std::shared_ptr<AccessibilitySimulation> accessibility;
};

// The roles of one backend. A backend fills every role; the roles live as
// long as anything holds them.
struct Roles {
    std::string backend;
    std::shared_ptr<MainLoop> main_loop;
    serial_queue_maker_t make_serial_queue;
    std::shared_ptr<SystemLog> system_log;
    std::shared_ptr<ProcessControl> process_control;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<CursorSource> cursor_source;
    std::shared_ptr<DisplayService> display_service;
    std::shared_ptr<ScreenStreamService> screen_stream;
    std::shared_ptr<CompressionService> compression;
    std::shared_ptr<EventPoster> event_poster;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<AudioDeviceService> audio_devices;
    Simulation simulation;
};

// Settings from the environment: TAVRINE_PLATFORM (backend), DISPLAY
// (x_display),
// TAVRINE_HEADLESS_DISPLAYS (displays), TAVRINE_HEADLESS_SCREEN_CONTENT
// (screen content).
Settings settings_from_environment();

// The roles of the backend the settings choose, which logs its name on the
// system log; null with the reason in `error` when the backend is unknown or
// a setting is invalid.
std::unique_ptr<Roles> create_roles(const Settings& settings, std::string& error);

}  // namespace Platform

#endif
