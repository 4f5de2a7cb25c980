/*
 * RecordingService answers each capture-host call by appending the calling function's name to
 * calls_ under mutex_ and reporting success; tests read the list or count names in it.
 * TerminateRecorder puts its static on_terminate in place as the process_exit terminate function.
 * Recorders form a stack through current_ and each one's previous_. on_terminate records each
 * termination on the current recorder. At the first one it also keeps a copy of the watched
 * service's calls, then wakes any thread in wait_for.
 */
#include "test_support/recording_service.h"

#include <algorithm>
#include <chrono>

#include "process_exit.h"

// Always returns true, so every do_ override reports success to its caller.
bool RecordingService::record(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // __func__ is the bare function name, such as "do_capture_start", and that is the text calls()
    // and count() compare against.
    calls_.emplace_back(name);
    return true;
}

std::vector<std::string> RecordingService::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Counts exact matches only: count("do_exit") is 2 after two do_exit calls.
size_t RecordingService::count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), name));
}

// Each override ignores its arguments and leaves its output parameters unchanged.
bool RecordingService::do_kick_out_controllers() { return record(__func__); }
bool RecordingService::do_query_devices(query_devices_t&) { return record(__func__); }
bool RecordingService::do_query_resolutions(const std::vector<resolution_t>&, std::vector<resolution_t>&) {
    return record(__func__);
}
bool RecordingService::do_set_audio_params(std::vector<audio_params_t>&) { return record(__func__); }
bool RecordingService::do_set_video_params(std::vector<video_params_t>&) { return record(__func__); }
bool RecordingService::do_set_video_settings(std::vector<video_settings_t>&) { return record(__func__); }
bool RecordingService::do_set_screenshot_params(screenshot_params_t&, unsigned int) {
    return record(__func__);
}
bool RecordingService::do_set_gamepad_count(unsigned int) { return record(__func__); }
bool RecordingService::do_get_audio_params(std::vector<audio_params_t>&) { return record(__func__); }
bool RecordingService::do_get_video_params(std::vector<video_params_t>&) { return record(__func__); }
bool RecordingService::do_get_audio_headers(std::vector<std::vector<unsigned char>>&) {
    return record(__func__);
}
bool RecordingService::do_get_video_headers(std::vector<std::vector<unsigned char>>&) {
    return record(__func__);
}
bool RecordingService::do_capture_start(capture_start_t&) { return record(__func__); }
bool RecordingService::do_capture_stop(capture_stop_t&) { return record(__func__); }
bool RecordingService::do_data_start(std::vector<data_switch_t>&) { return record(__func__); }
bool RecordingService::do_data_stop(std::vector<data_switch_t>&) { return record(__func__); }
bool RecordingService::do_capture_restart(std::vector<video_params_t>&, status_t&) {
    return record(__func__);
}
bool RecordingService::do_recv_microphone_data(const unsigned char*, unsigned int, unsigned int) {
    return record(__func__);
}
bool RecordingService::do_recv_control_data(const unsigned char*, unsigned int) { return record(__func__); }
bool RecordingService::do_recv_clipboard_data(const unsigned char*, unsigned int) { return record(__func__); }
bool RecordingService::do_recv_forward_data(const unsigned char*, unsigned int, bool) {
    return record(__func__);
}
bool RecordingService::do_terminate_service() { return record(__func__); }
bool RecordingService::do_prepare_external_controllers(const std::list<std::string>&,
                                                       const client_switch_t&) {
    return record(__func__);
}
bool RecordingService::do_control_external_controllers(const std::list<std::string>&,
                                                       const client_switch_t&) {
    return record(__func__);
}
bool RecordingService::do_kickout_external_controllers(const std::list<std::string>&) {
    return record(__func__);
}
bool RecordingService::do_exit() { return record(__func__); }

std::atomic<TerminateRecorder*> TerminateRecorder::current_{nullptr};

// Recorders nest: the innermost one records, and its end restores the outer one.
TerminateRecorder::TerminateRecorder() {
    // Takes over as the current recorder and remembers the outer one for the destructor.
    previous_ = current_.exchange(this);
    // The function this call returns is kept, and the destructor puts it back.
    previous_function_ = process_exit::set_terminate_function(&TerminateRecorder::on_terminate);
}

// Undoes the constructor's steps, so recorders must end in the reverse order of their creation.
TerminateRecorder::~TerminateRecorder() {
    process_exit::set_terminate_function(previous_function_);
    current_ = previous_;
}

// Finds the recorder through current_ when called; one must be installed at that moment.
void TerminateRecorder::on_terminate(int status, bool run_exit_handlers) {
    TerminateRecorder* self = current_.load();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(Call{status, run_exit_handlers});
    // Only the first termination takes the snapshot, so later ones cannot overwrite what the
    // service had received by the end.
    if (self->watched_ != nullptr && self->calls_.size() == 1) {
        self->service_calls_at_end_ = self->watched_->calls();
    }
    self->changed_.notify_all();
}

// The predicate is also checked before waiting, so calls recorded earlier count: with one call
// already recorded, wait_for(1, ...) returns true at once. The limit is scaled by scaled_ms.
bool TerminateRecorder::wait_for(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)),
                             [&] { return calls_.size() >= count; });
}

std::vector<TerminateRecorder::Call> TerminateRecorder::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Empty unless a watched service was set before the first termination.
std::vector<std::string> TerminateRecorder::service_calls_at_end() {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_calls_at_end_;
}
