#ifndef TAVCAPTURE_PLATFORM_SIMULATION_H
#define TAVCAPTURE_PLATFORM_SIMULATION_H

// What a simulated machine lets tests drive and inspect, beside its roles:
// the members of Roles::simulation. For tests and the simulated backend
// only; the capture host never includes it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/cursor_source.h"
#include "platform/display_service.h"
#include "platform/event_poster.h"
#include "platform/screen_stream.h"

namespace Platform {

// A display to simulate: its mode's size in points and its pixels per point.
struct display_spec_t {
    uint32_t width;
    uint32_t height;
    float density;
};

// Changes to the displays of a simulated machine, each told to the
// reconfiguration callbacks with the flags a real change brings. Displays sit
// side by side in list order, the first one the main display; their physical
// size follows from 96 points per inch.
class DisplaySimulation {
public:
    virtual ~DisplaySimulation() = default;

    // A new display at the right end: ADD | ENABLED. Its id is never reused.
    virtual display_id_t add_display(const display_spec_t& spec) = 0;
    // REMOVE | DISABLED; displays further right MOVED, a new main display SET_MAIN.
    virtual bool remove_display(display_id_t display) = 0;
    // SET_MODE; displays further right MOVED when the width changes.
    virtual bool set_mode(display_id_t display, const display_spec_t& spec) = 0;
    // No notice; an asleep display leaves the active list.
    virtual bool set_asleep(display_id_t display, bool asleep) = 0;
    // One notice with exactly these flags, nothing changed.
    virtual void notify(display_id_t display, uint32_t flags) = 0;
    // While set, the active list cannot be read.
    virtual void set_list_failure(bool failing) = 0;

    virtual unsigned int wake_count() const = 0;
    virtual unsigned int callback_count() const = 0;
};

// Where a simulated machine's pointer is: posted input moves it, captured
// pictures show it. Thread-safe.
class PointerState {
public:
    virtual ~PointerState() = default;

    // Until the first move, the centre of the main display as it is now.
    virtual point_t location() const = 0;
    virtual void move_to(point_t location) = 0;
};

// How a simulated machine answers content queries.
enum class content_answer_t {
    answer,
    fail,
    // The completion is kept and never called.
    never,
};

// A stream of a simulated machine as it runs.
struct running_stream_t {
    display_id_t display;
    stream_configuration_t configuration;
};

// Switches and counters of simulated screen capture.
class ScreenStreamSimulation {
public:
    virtual ~ScreenStreamSimulation() = default;

    virtual void set_content_answer(content_answer_t answer) = 0;
    virtual unsigned int content_query_count() const = 0;
    // The streams started and not stopped, in the order they started.
    virtual std::vector<running_stream_t> running_streams() const = 0;
    // Every running stream stops with this error.
    virtual void stop_streams_with_error(const std::string& error) = 0;
};

// What a simulated machine lets tests see of its input, and change.
// Thread-safe.
class InputSimulation {
public:
    // How many of the posted events are kept.
    static constexpr size_t KEPT_EVENTS = 65536;

    virtual ~InputSimulation() = default;

    // The events posted, oldest first: the last KEPT_EVENTS of them.
    virtual std::vector<input_event_t> posted() const = 0;
    // How many events were posted since the start, kept or not.
    virtual uint64_t posted_count() const = 0;
    // The role the focused element tells; empty: no element has the focus.
    virtual void set_focused_element_role(const std::string& role) = 0;
};

// What other applications of a simulated machine do with its pasteboard.
class PasteboardSimulation {
public:
    virtual ~PasteboardSimulation() = default;

    // Another application copies text, or an image: the contents are
    // replaced and the change count grows.
    virtual void copy_text(const std::string& text) = 0;
    virtual void copy_image() = 0;
};

// Cursors a simulated machine knows by name.
enum class simulated_cursor_t {
    arrow,
    i_beam,
    none,
};

// Changes of a simulated machine's cursor.
class CursorSimulation {
public:
    virtual ~CursorSimulation() = default;

    // The named cursor as the machine shows it.
    virtual cursor_t cursor(simulated_cursor_t name) const = 0;
    // Shows the cursor from now on; the machine starts with the arrow.
    virtual void show(const cursor_t& cursor) = 0;
};

// A simulated machine's audio: what it did and the switches tests turn.
class AudioDeviceSimulation {
public:
    // The UIDs of the devices the simulated machine has from the start.
    static const char* const SPEAKERS_UID;
    static const char* const LOOPBACK_UID;
    // The machine plays this tone to its default output all the time.
    static const double TONE_HZ;

    virtual ~AudioDeviceSimulation() = default;

    // Adds another ordinary output device, after those there are.
    virtual audio_object_id_t add_output_device(const std::string& uid) = 0;
    // Installs or removes the loopback device, while no I/O procedure is on it.
    virtual void set_loopback_installed(bool installed) = 0;
    // What recording_authorization answers.
    virtual void set_recording_authorization(recording_authorization_t authorization) = 0;
    // Requests made while undecided wait for the user's answer, which
    // decides the authorisation and answers every waiting request.
    virtual void answer_recording_requests(bool granted) = 0;
    // Requests made so far, answered or not.
    virtual unsigned int recording_requests() const = 0;

    // Every default output in turn, the first one included.
    virtual std::vector<audio_object_id_t> default_outputs() const = 0;
    // The last volume set per device.
    virtual std::map<audio_object_id_t, float> volumes() const = 0;
    // The aggregates that exist now, by id.
    virtual std::map<audio_object_id_t, aggregate_description_t> aggregates() const = 0;
    virtual unsigned int aggregates_created() const = 0;
    virtual unsigned int aggregates_destroyed() const = 0;
    virtual uint32_t buffer_frame_size(audio_object_id_t device) const = 0;
    // The I/O procedures running now.
    virtual unsigned int running_io_procs() const = 0;
};

// The switch a simulated machine's trust follows, and what its user saw.
class AccessibilitySimulation {
public:
    virtual ~AccessibilitySimulation() = default;

    // Trusted until switched off.
    virtual void set_trusted(bool trusted) = 0;
    // How many times the user was shown that the process is not trusted.
    virtual uint64_t prompts_shown() const = 0;
};

// The system log's messages written so far, oldest first (at most the last
// 4096). Every backend keeps them.
class SystemLogHistory {
public:
    virtual ~SystemLogHistory() = default;
    virtual std::vector<std::string> messages() const = 0;
};

}  // namespace Platform

#endif
