#include "test_support/control_steps.h"

#include "local_service.pb.h"

namespace {

int result_of(TestController& controller, uint8_t type) {
    bytes_t reply;
    if (!controller.send(type, bytes_t(12, 0)) || !controller.wait_message(type, reply) ||
        reply.size() != 12) {
        return -1;
    }
    return reply[8];
}

bytes_t switches_reply(TestController& controller, uint8_t type,
                       const std::vector<stream_switches_t>& streams) {
    bytes_t reply;
    if (!controller.send(type, switch_records(streams)) || !controller.wait_message(type, reply)) {
        reply.clear();
    }
    return reply;
}

}  // namespace

std::vector<unsigned int> ControlHost::gamepad_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gamepad_counts_;
}

std::vector<size_t> ControlHost::data_start_sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_start_sizes_;
}

bool ControlHost::do_capture_start(capture_start_t& record) {
    RecordingService::do_capture_start(record);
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

void ControlHost::keep(const std::string& operation, const unsigned char* data, unsigned int size) {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_[operation].emplace_back(data, data + size);
}

std::vector<bytes_t> ControlHost::payloads(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    key_lists_["kickout"].push_back(online_keys);
    return true;
}

bytes_t switch_records(const std::vector<stream_switches_t>& streams) {
    bytes_t body;
    for (const stream_switches_t& s : streams) {
        put_u32(body, s.index);
        body.insert(body.end(), {uint8_t(s.audio), uint8_t(s.video), uint8_t(s.cursor), uint8_t(s.control),
                                 uint8_t(s.clip_in), uint8_t(s.clip_out), 0xEE, 0xEE});
    }
    return body;
}

stream_switches_t all_on() { return {0, true, true, true, true, true, true}; }

stream_switches_t only_on(bool stream_switches_t::*which) {
    stream_switches_t stream;
    stream.*which = true;
    return stream;
}

stream_switches_t all_on_but(bool stream_switches_t::*which) {
    stream_switches_t stream = all_on();
    stream.*which = false;
    return stream;
}

int capture_start(TestController& controller) { return result_of(controller, 0x46); }

int capture_stop(TestController& controller) { return result_of(controller, 0x4B); }

bytes_t data_start(TestController& controller, const std::vector<stream_switches_t>& streams) {
    return switches_reply(controller, 0x49, streams);
}

bytes_t data_stop(TestController& controller, const std::vector<stream_switches_t>& streams) {
    return switches_reply(controller, 0x4A, streams);
}

bool video_params(TestController& controller, unsigned int count) {
    bytes_t reply;
    return controller.send(0x45, bytes_t(52 * count, 0)) && controller.wait_message(0x45, reply) &&
           reply.size() == 52 * count;
}

bool open_channels(TestController& controller, uint32_t access_key) {
    for (uint8_t channel = 0; channel < 5; ++channel) {
        uint32_t reply_key = 0;
        if (!controller.open_channel(access_key, channel, reply_key) || reply_key != access_key) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<TestController> logged_in_controller(unsigned short port, uint32_t* access_key,
                                                     const std::string& credential) {
    auto controller = TestController::connect(TestController::transport_t::raw_tcp, port);
    if (!controller) {
        return nullptr;
    }
    const uint32_t key = controller->login(credential);
    if (key == 0 || !open_channels(*controller, key)) {
        return nullptr;
    }
    if (access_key != nullptr) {
        *access_key = key;
    }
    return controller;
}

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
