#include "platform/desktop/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/volume.h>

#include <algorithm>
#include <climits>
#include <map>

namespace Platform {

// What a request's callbacks tell.
struct pulse_answer_t {
    bool success = false;
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::vector<pulse_sink_t> sinks;
    std::map<uint32_t, std::pair<std::string, std::string>> modules;  // index → name, arguments
};

namespace {

using clock_type = std::chrono::steady_clock;

pulse_answer_t& answer_of(void* data) { return *static_cast<pulse_answer_t*>(data); }

void on_success(pa_context* /*context*/, int success, void* data) { answer_of(data).success = success != 0; }

void on_index(pa_context* /*context*/, uint32_t index, void* data) {
    answer_of(data).index = index;
    answer_of(data).success = index != PA_INVALID_INDEX;
}

void on_server(pa_context* /*context*/, const pa_server_info* info, void* data) {
    answer_of(data).success = info != nullptr;
    answer_of(data).name =
        info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
}

void on_sink(pa_context* /*context*/, const pa_sink_info* info, int end, void* data) {
    pulse_answer_t& answer = answer_of(data);
    if (end != 0) {
        answer.success = end > 0;
        return;
    }
    answer.sinks.push_back(pulse_sink_t{info->index, info->name,
                                        info->monitor_source_name != nullptr ? info->monitor_source_name : "",
                                        info->sample_spec.channels, info->owner_module, "", ""});
}

void on_module(pa_context* /*context*/, const pa_module_info* info, int end, void* data) {
    pulse_answer_t& answer = answer_of(data);
    if (end != 0) {
        answer.success = end > 0;
        return;
    }
    answer.modules[info->index] = {info->name, info->argument != nullptr ? info->argument : ""};
}

bool failed_state(pa_context_state_t state) {
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

PulseConnection::PulseConnection(std::chrono::milliseconds timeout)
    : timeout_(timeout), loop_(pa_mainloop_new()), context_(nullptr) {}

PulseConnection::~PulseConnection() {
    give_up();
    pa_mainloop_free(loop_);
}

void PulseConnection::give_up() {
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

bool PulseConnection::ready() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::failure() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

bool PulseConnection::connect(const std::string& server, const std::string& client_name, std::string& error) {
    give_up();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), client_name.c_str());
    if (context_ == nullptr) {
        error = "cannot make a sound server client";
        return false;
    }
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        error = failure();
        give_up();
        return false;
    }
    return wait_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, error);
}

bool PulseConnection::wait_until(const std::function<bool()>& done, std::string& error) {
    const clock_type::time_point deadline = clock_type::now() + timeout_;
    for (;;) {
        if (context_ == nullptr || failed_state(pa_context_get_state(context_))) {
            error = failure();
            give_up();
            return false;
        }
        if (done()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
        if (left.count() <= 0) {
            error = "no answer within " + std::to_string(timeout_.count()) + " ms";
            give_up();
            return false;
        }
        if (pa_mainloop_prepare(loop_, int(std::min<int64_t>(left.count(), INT_MAX))) < 0 ||
            pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
            error = "the client's main loop failed";
            give_up();
            return false;
        }
    }
}

bool PulseConnection::wait_for_events(std::string& error) {
    if (context_ == nullptr || failed_state(pa_context_get_state(context_)) ||
        pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        error = context_ != nullptr ? failure() : "not connected";
        give_up();
        return false;
    }
    return true;
}

void PulseConnection::wake() { pa_mainloop_wakeup(loop_); }

bool PulseConnection::finish(pa_operation* operation, std::string& error) {
    if (operation == nullptr) {
        error = failure();
        return false;
    }
    const bool waited =
        wait_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, error);
    const bool done = waited && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (waited && !done) {
        error = failure();
    }
    pa_operation_cancel(operation);  // no callback once the answer's owner is gone
    pa_operation_unref(operation);
    return done;
}

bool PulseConnection::request(const std::function<pa_operation*(pulse_answer_t*)>& start,
                              pulse_answer_t& answer, std::string& error) {
    error.clear();
    if (ready() && finish(start(&answer), error) && answer.success) {
        return true;
    }
    error = error.empty() ? failure() : error;
    return false;
}

bool PulseConnection::sinks(std::vector<pulse_sink_t>& list, std::string& error) {
    pulse_answer_t sinks;
    pulse_answer_t modules;
    if (!request(
            [this](pulse_answer_t* answer) {
                return pa_context_get_sink_info_list(context_, &on_sink, answer);
            },
            sinks, error) ||
        !request(
            [this](pulse_answer_t* answer) {
                return pa_context_get_module_info_list(context_, &on_module, answer);
            },
            modules, error)) {
        return false;
    }
    for (pulse_sink_t& sink : sinks.sinks) {
        auto module = modules.modules.find(sink.module_index);
        if (module != modules.modules.end()) {
            sink.module = module->second.first;
            sink.module_argument = module->second.second;
        }
    }
    list.swap(sinks.sinks);
    return true;
}

bool PulseConnection::default_sink(std::string& name, std::string& error) {
    pulse_answer_t answer;
    if (!request(
            [this](pulse_answer_t* data) { return pa_context_get_server_info(context_, &on_server, data); },
            answer, error)) {
        return false;
    }
    name = answer.name;
    return true;
}

bool PulseConnection::set_default_sink(const std::string& name, std::string& error) {
    pulse_answer_t answer;
    return request(
        [&](pulse_answer_t* data) {
            return pa_context_set_default_sink(context_, name.c_str(), &on_success, data);
        },
        answer, error);
}

bool PulseConnection::set_sink_volume(const pulse_sink_t& sink, float volume, std::string& error) {
    pa_cvolume volumes;
    pa_cvolume_set(&volumes, sink.channels,
                   pa_volume_t(std::min(1.0f, std::max(0.0f, volume)) * float(PA_VOLUME_NORM) + 0.5f));
    pulse_answer_t answer;
    return request(
        [&](pulse_answer_t* data) {
            return pa_context_set_sink_volume_by_index(context_, sink.index, &volumes, &on_success, data);
        },
        answer, error);
}

bool PulseConnection::load_module(const std::string& name, const std::string& argument, uint32_t& index,
                                  std::string& error) {
    pulse_answer_t answer;
    if (!request(
            [&](pulse_answer_t* data) {
                return pa_context_load_module(context_, name.c_str(), argument.c_str(), &on_index, data);
            },
            answer, error)) {
        return false;
    }
    index = answer.index;
    return true;
}

bool PulseConnection::unload_module(uint32_t index, std::string& error) {
    pulse_answer_t answer;
    return request(
        [&](pulse_answer_t* data) { return pa_context_unload_module(context_, index, &on_success, data); },
        answer, error);
}

}  // namespace Platform
