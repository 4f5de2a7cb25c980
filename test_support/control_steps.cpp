/*
 * ControlHost lets a test choose the answers to service calls: each override first calls the
 * RecordingService version, then returns a configured result, fills the reply from a configured
 * field, or logs counts, payloads and key lists under mutex_, which the accessors return as
 * copies. accept_registration and reported_counts drive a FakeLocalService through the
 * registration handshake and the connection count messages.
 */
#include "test_support/control_steps.h"

#include "service_connection.h"

std::vector<unsigned int> ControlHost::gamepad_counts() {
    // A copy is returned under the lock because other threads may append while a test reads.
    std::lock_guard<std::mutex> lock(mutex_);
    return gamepad_counts_;
}

std::vector<size_t> ControlHost::data_start_sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_start_sizes_;
}

bool ControlHost::do_capture_start(capture_start_t& record) {
    RecordingService::do_capture_start(record);
    // The request is recorded even when capture_start_result makes the call fail.
    return capture_start_result;
}

bool ControlHost::do_kick_out_controllers() {
    RecordingService::do_kick_out_controllers();
    return kick_out_result;
}

bool ControlHost::do_terminate_service() {
    RecordingService::do_terminate_service();
    return terminate_result;
}

bool ControlHost::do_set_gamepad_count(unsigned int count) {
    RecordingService::do_set_gamepad_count(count);
    std::lock_guard<std::mutex> lock(mutex_);
    // Every count is logged in call order, repeats included.
    gamepad_counts_.push_back(count);
    return true;
}

bool ControlHost::do_data_start(std::vector<data_switch_t>& records) {
    RecordingService::do_data_start(records);
    std::lock_guard<std::mutex> lock(mutex_);
    data_start_sizes_.push_back(records.size());
    return true;
}

bool ControlHost::do_get_video_headers(std::vector<std::vector<unsigned char>>& headers) {
    RecordingService::do_get_video_headers(headers);
    // Whatever the base call put in headers is replaced by video_headers.
    headers = video_headers;
    return true;
}

bool ControlHost::do_set_screenshot_params(screenshot_params_t& params, unsigned int access_key) {
    RecordingService::do_set_screenshot_params(params, access_key);
    return screenshot_result;
}

bool ControlHost::do_query_resolutions(const std::vector<resolution_t>& request,
                                       std::vector<resolution_t>& reply) {
    RecordingService::do_query_resolutions(request, reply);
    reply = resolutions;
    return true;
}

// Payloads are grouped by operation name, in arrival order.
void ControlHost::keep(const std::string& operation, const unsigned char* data, unsigned int size) {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_[operation].emplace_back(data, data + size);
}

std::vector<bytes_t> ControlHost::payloads(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown name inserts and returns an empty list.
    return payloads_[operation];
}

bool ControlHost::do_recv_control_data(const unsigned char* data, unsigned int size) {
    RecordingService::do_recv_control_data(data, size);
    keep("control", data, size);
    return true;
}

bool ControlHost::do_recv_clipboard_data(const unsigned char* data, unsigned int size) {
    RecordingService::do_recv_clipboard_data(data, size);
    keep("clipboard", data, size);
    return true;
}

bool ControlHost::do_recv_microphone_data(const unsigned char* data, unsigned int size,
                                          unsigned int access_key) {
    RecordingService::do_recv_microphone_data(data, size, access_key);
    keep("microphone", data, size);
    return true;
}

bool ControlHost::do_recv_forward_data(const unsigned char* data, unsigned int size, bool flag) {
    RecordingService::do_recv_forward_data(data, size, flag);
    bytes_t kept(data, data + size);
    // Three bytes with flag true are kept as four, the last being 1.
    kept.push_back(flag ? 1 : 0);  // the flag rides at the end
    keep("forward", kept.data(), static_cast<unsigned int>(kept.size()));
    return true;
}

std::vector<std::list<std::string>> ControlHost::key_lists(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_lists_[command];
}

bool ControlHost::do_prepare_external_controllers(const std::list<std::string>& online_keys,
                                                  const client_switch_t& switches) {
    RecordingService::do_prepare_external_controllers(online_keys, switches);
    std::lock_guard<std::mutex> lock(mutex_);
    key_lists_["prepare"].push_back(online_keys);
    // Switches are kept as the struct's raw bytes, and prepare and control share one switches list
    // in call order.
    payloads_["switches"].push_back(
        bytes_t(reinterpret_cast<const unsigned char*>(&switches),
                reinterpret_cast<const unsigned char*>(&switches) + sizeof(switches)));
    return true;
}

bool ControlHost::do_control_external_controllers(const std::list<std::string>& online_keys,
                                                  const client_switch_t& switches) {
    RecordingService::do_control_external_controllers(online_keys, switches);
    std::lock_guard<std::mutex> lock(mutex_);
    key_lists_["control"].push_back(online_keys);
    payloads_["switches"].push_back(
        bytes_t(reinterpret_cast<const unsigned char*>(&switches),
                reinterpret_cast<const unsigned char*>(&switches) + sizeof(switches)));
    return true;
}

bool ControlHost::do_kickout_external_controllers(const std::list<std::string>& online_keys) {
    RecordingService::do_kickout_external_controllers(online_keys);
    std::lock_guard<std::mutex> lock(mutex_);
    // kickout logs keys only; it carries no switches.
    key_lists_["kickout"].push_back(online_keys);
    return true;
}

// Waits for the manager's link, expects a check message, answers it with SERVICE_IDENTITY as the
// sign, then expects a register_capturer_port message and parses it into registration; any failed
// step returns false and ends the exchange there.
bool accept_registration(FakeLocalService& service, local_service::register_capturer_port& registration,
                         int timeout_ms) {
    FakeLocalService::Frame frame;
    if (!service.accept_link(timeout_ms) || !service.read_frame(frame) ||
        frame.type != local_service::msg_check) {
        return false;
    }
    local_service::check_response response;
    response.set_sign(service_connection::SERVICE_IDENTITY);
    return service.send_raw(
               FakeLocalService::frame(local_service::msg_check_response, response.SerializeAsString())) &&
           service.read_frame(frame) && frame.type == local_service::msg_register_capturer_port &&
           registration.ParseFromString(frame.payload);
}

// Reads frames until count values are in or a read fails; other frame types and unparsable counts
// are skipped, so fewer than count come back on failure.
std::vector<int> reported_counts(FakeLocalService& service, size_t count) {
    std::vector<int> counts;
    FakeLocalService::Frame frame;
    while (counts.size() < count && service.read_frame(frame)) {
        local_service::connection_count message;
        if (frame.type == local_service::msg_connection_count && message.ParseFromString(frame.payload)) {
            counts.push_back(message.count());
        }
    }
    return counts;
}
