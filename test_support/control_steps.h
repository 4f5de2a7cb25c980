#ifndef TEST_SUPPORT_CONTROL_STEPS_H
#define TEST_SUPPORT_CONTROL_STEPS_H

// Steps a controller takes to get into control and receive media, and a
// capture host whose answers tests can choose.

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "local_service.pb.h"
#include "test_support/fake_local_service.h"
#include "test_support/recording_service.h"
#include "test_support/controller_steps.h"
#include "test_support/test_controller.h"
#include "test_support/wait_limits.h"

// A capture host that records like RecordingService and answers the calls
// that decide something with the values set here.
class ControlHost : public RecordingService {
public:
    std::atomic<bool> capture_start_result{true};
    std::atomic<bool> kick_out_result{true};
    std::atomic<bool> terminate_result{true};

    // What the session manager asks for: codec headers and resolutions.
    std::vector<std::vector<unsigned char>> video_headers;
    std::vector<resolution_t> resolutions;
    std::atomic<bool> screenshot_result{true};

    // Arguments seen, in call order.
    std::vector<unsigned int> gamepad_counts();
    std::vector<size_t> data_start_sizes();
    // Payloads received by do_recv_control_data, do_recv_clipboard_data,
    // do_recv_microphone_data and do_recv_forward_data, under that name.
    std::vector<bytes_t> payloads(const std::string& operation);

    bool do_capture_start(capture_start_t& record) override;
    bool do_kick_out_controllers() override;
    bool do_terminate_service() override;
    bool do_set_gamepad_count(unsigned int count) override;
    bool do_data_start(std::vector<data_switch_t>& records) override;
    bool do_get_video_headers(std::vector<std::vector<unsigned char>>& headers) override;
    bool do_set_screenshot_params(screenshot_params_t& params, unsigned int access_key) override;
    bool do_query_resolutions(const std::vector<resolution_t>& request,
                              std::vector<resolution_t>& reply) override;
    bool do_recv_control_data(const unsigned char* data, unsigned int size) override;
    bool do_recv_clipboard_data(const unsigned char* data, unsigned int size) override;
    bool do_recv_microphone_data(const unsigned char* data, unsigned int size,
                                 unsigned int access_key) override;
    bool do_recv_forward_data(const unsigned char* data, unsigned int size, bool flag) override;
    // The key lists handed over by the HTTP commands, under "prepare",
    // "control" and "kickout"; the switches of the first two under "switches".
    std::vector<std::list<std::string>> key_lists(const std::string& command);
    bool do_prepare_external_controllers(const std::list<std::string>& online_keys,
                                         const client_switch_t& switches) override;
    bool do_control_external_controllers(const std::list<std::string>& online_keys,
                                         const client_switch_t& switches) override;
    bool do_kickout_external_controllers(const std::list<std::string>& online_keys) override;

private:
    void keep(const std::string& operation, const unsigned char* data, unsigned int size);

    std::mutex mutex_;
    std::map<std::string, std::vector<bytes_t>> payloads_;
    std::map<std::string, std::vector<std::list<std::string>>> key_lists_;
    std::vector<unsigned int> gamepad_counts_;
    std::vector<size_t> data_start_sizes_;
};

// Accepts a capture host's link, answers its check as the local service does
// and reads the registration that follows; false when a step fails.
bool accept_registration(FakeLocalService& service, local_service::register_capturer_port& registration,
                         int timeout_ms = MUST_HAPPEN_MS);

// The next `count` controller counts reported on the link.
std::vector<int> reported_counts(FakeLocalService& service, size_t count);

#endif
