/*
 * Declares two test doubles. RecordingService appends operation names to calls_ under mutex_, and
 * calls() and count() read that list back. TerminateRecorder pairs a static on_terminate hook with
 * the atomic current_ pointer, because a plain function of the (int, bool) shape of
 * previous_function_ carries no object; the hook reaches the live recorder through current_.
 * wait_for sleeps on changed_ until enough Call entries have gathered in calls_.
 */
#ifndef TEST_SUPPORT_RECORDING_SERVICE_H
#define TEST_SUPPORT_RECORDING_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/wait_limits.h"
#include "webnet_manager.h"

// A capture host that answers every operation with true and records the
// names of the operations called, in order.
class RecordingService : public WebnetServiceBase {
public:
    // Returns the recorded names by value, so the caller gets a snapshot that later operations do
    // not change.
    std::vector<std::string> calls();
    size_t count(const std::string& name);

    bool do_kick_out_controllers() override;
    bool do_query_devices(query_devices_t&) override;
    bool do_query_resolutions(const std::vector<resolution_t>&, std::vector<resolution_t>&) override;
    bool do_set_audio_params(std::vector<audio_params_t>&) override;
    bool do_set_video_params(std::vector<video_params_t>&) override;
    bool do_set_video_settings(std::vector<video_settings_t>&) override;
    bool do_set_screenshot_params(screenshot_params_t&, unsigned int) override;
    bool do_set_gamepad_count(unsigned int) override;
    bool do_get_audio_params(std::vector<audio_params_t>&) override;
    bool do_get_video_params(std::vector<video_params_t>&) override;
    bool do_get_audio_headers(std::vector<std::vector<unsigned char>>&) override;
    bool do_get_video_headers(std::vector<std::vector<unsigned char>>&) override;
    bool do_capture_start(capture_start_t&) override;
    bool do_capture_stop(capture_stop_t&) override;
    bool do_data_start(std::vector<data_switch_t>&) override;
    bool do_data_stop(std::vector<data_switch_t>&) override;
    bool do_capture_restart(std::vector<video_params_t>&, status_t&) override;
    bool do_recv_microphone_data(const unsigned char*, unsigned int, unsigned int) override;
    bool do_recv_control_data(const unsigned char*, unsigned int) override;
    bool do_recv_clipboard_data(const unsigned char*, unsigned int) override;
    bool do_recv_forward_data(const unsigned char*, unsigned int, bool) override;
    bool do_terminate_service() override;
    bool do_prepare_external_controllers(const std::list<std::string>&, const client_switch_t&) override;
    bool do_control_external_controllers(const std::list<std::string>&, const client_switch_t&) override;
    bool do_kickout_external_controllers(const std::list<std::string>&) override;
    bool do_exit() override;

private:
    bool record(const char* name);

    // Guards calls_, so the reading methods can run while operations are still being recorded.
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Replaces the process ending for the lifetime of the object and records
// each call; the process keeps running.
class TerminateRecorder {
public:
    // Has the same two fields, in the same order, as the parameters of on_terminate.
    struct Call {
        int status;
        bool run_exit_handlers;
    };

    TerminateRecorder();
    ~TerminateRecorder();
    TerminateRecorder(const TerminateRecorder&) = delete;
    TerminateRecorder& operator=(const TerminateRecorder&) = delete;

    // Waits up to timeout_ms (scaled for the build) for at least count calls.
    bool wait_for(size_t count, int timeout_ms = MUST_HAPPEN_MS);
    // A copy of the endings recorded so far.
    std::vector<Call> calls();
    // Calls to the recorded service made before the ending, in order.
    void watch(RecordingService* service) { watched_ = service; }
    std::vector<std::string> service_calls_at_end();

private:
    static void on_terminate(int status, bool run_exit_handlers);
    static std::atomic<TerminateRecorder*> current_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    RecordingService* watched_ = nullptr;
    // previous_ and previous_function_ have the types of current_'s value and of on_terminate, so
    // they can hold the recorder and the hook that this object displaces.
    TerminateRecorder* previous_;
    void (*previous_function_)(int, bool);
    std::vector<std::string> service_calls_at_end_;
};

#endif
