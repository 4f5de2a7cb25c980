#ifndef TAVCAPTURE_PLATFORM_DESKTOP_PULSE_CONNECTION_H
#define TAVCAPTURE_PLATFORM_DESKTOP_PULSE_CONNECTION_H

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Platform {

// A sink of the sound server, with the module that made it.
struct pulse_sink_t {
    uint32_t index;
    std::string name;
    std::string monitor;  // the source that records what the sink plays
    uint32_t channels;
    // The owning module's index, name and arguments; PA_INVALID_INDEX and
    // empty for a sink no module made.
    uint32_t module_index;
    std::string module;
    std::string module_argument;
};

struct pulse_answer_t;

// A client connection to a sound server on a main loop of its own, used by
// one thread at a time. No wait for the server lasts longer than the
// timeout: a connection that fails or does not answer in time is given up,
// and every request after it fails at once.
class PulseConnection {
public:
    explicit PulseConnection(std::chrono::milliseconds timeout);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // `server` empty takes libpulse's choice; a server is never started.
    bool connect(const std::string& server, const std::string& client_name, std::string& error);
    bool ready() const;
    // Why the connection failed or the last request was refused.
    std::string failure() const;
    pa_context* context() const { return context_; }

    // Runs the loop until `done` holds; false with the reason when the
    // connection fails or the timeout passes first.
    bool wait_until(const std::function<bool()>& done, std::string& error);
    // Runs the loop until something happens or `wake` is called; false when
    // the connection has failed.
    bool wait_for_events(std::string& error);
    // Ends a wait in progress or the next one; from any thread.
    void wake();

    // Requests, each waited for; false with the reason when refused or the
    // connection fails (then `ready` is false).
    bool sinks(std::vector<pulse_sink_t>& list, std::string& error);
    bool default_sink(std::string& name, std::string& error);
    bool set_default_sink(const std::string& name, std::string& error);
    // `volume` 0.0 to 1.0 on the server's own scale, on every channel.
    bool set_sink_volume(const pulse_sink_t& sink, float volume, std::string& error);
    bool load_module(const std::string& name, const std::string& argument, uint32_t& index,
                     std::string& error);
    bool unload_module(uint32_t index, std::string& error);

private:
    // Starts a request when connected and waits for its answer.
    bool request(const std::function<pa_operation*(pulse_answer_t*)>& start, pulse_answer_t& answer,
                 std::string& error);
    // Waits for the operation and lets it go; true when it ran to its end.
    bool finish(pa_operation* operation, std::string& error);
    void give_up();

    const std::chrono::milliseconds timeout_;
    pa_mainloop* const loop_;
    pa_context* context_;
};

}  // namespace Platform

#endif
