/*
 * Bridges the session manager's virtual operations to plain function pointers installed by the
 * capture host. forward passes user_context first and counts an uninstalled pointer as success.
 * Vectors reach most callbacks as a first pointer and a count. Several operations answer true
 * without forwarding, and the send operations pass straight to webnet_manager.
 */
#include "TavCapture/AVManager.h"

#include <cstdio>
#include <cstring>

namespace {

// An empty vector gives null rather than data(), so a callback sees null with a count of 0.
template <typename T>
T* first_record(std::vector<T>& list) {
    return list.empty() ? nullptr : list.data();
}

template <typename T>
int32_t record_count(const std::vector<T>& list) {
    // The count is narrowed to int32_t to match the callback signatures.
    return static_cast<int32_t>(list.size());
}

}  // namespace

// callbacks{} sets every pointer to null, so forward treats each one as not installed until the
// host fills it.
AVManager::AVManager() : user_context(nullptr), callbacks{} {}

AVManager::~AVManager() {
    // The message is written in the body, and webnet_manager is destroyed only after the body
    // returns.
    std::fputs("~AVManager", stdout);
    std::fflush(stdout);
}

void AVManager::init(int port, void* user, webnet_params_t::raw_tcp_type_t mode) {
    user_context = user;
    webnet_params_t params;
    // Zeroing first leaves every field not set below at zero.
    std::memset(&params, 0, sizeof(params));
    params.raw_tcp_type = mode;
    // The port keeps only its low 16 bits, so 70000 becomes 4464. Both raw TCP ports get the same
    // value.
    params.raw_tcp_port1 = static_cast<uint16_t>(port);
    params.raw_tcp_port2 = static_cast<uint16_t>(port);
    params.multi_controller = true;
    // user_context is stored before the manager starts, so callbacks reached through it already
    // get the host's pointer. The init result is dropped.
    webnet_manager.init(this, params);
}

// The callback's parameter types are deduced from its pointer, and the arguments are forwarded to
// it. A null callback returns true without a call.
template <typename... Callback, typename... Args>
bool AVManager::forward(bool (*callback)(void*, Callback...), Args&&... args) {
    return callback == nullptr || callback(user_context, std::forward<Args>(args)...);
}

bool AVManager::do_kick_out_controllers() { return true; }

// The defaults are set before the callback, so an installed callback can overwrite them. Its
// result is ignored and the method returns true.
bool AVManager::do_query_devices(query_devices_t& devices) {
    devices.monitor_count = 1;
    devices.value1 = 1;
    devices.value2 = 1;
    forward(callbacks.query_devices, &devices);
    return true;
}

// The request is not passed on. Without a callback, reply stays as it was and the result is true.
bool AVManager::do_query_resolutions(const std::vector<resolution_t>& /*request*/,
                                     std::vector<resolution_t>& reply) {
    return forward(callbacks.query_resolutions, reply);
}

bool AVManager::do_set_audio_params(std::vector<audio_params_t>& /*params*/) { return true; }

bool AVManager::do_set_video_params(std::vector<video_params_t>& params) {
    return forward(callbacks.set_video_params, first_record(params), record_count(params));
}

bool AVManager::do_set_video_settings(std::vector<video_settings_t>& settings) {
    return forward(callbacks.set_video_settings, first_record(settings), record_count(settings));
}

bool AVManager::do_set_screenshot_params(screenshot_params_t& /*params*/, unsigned int /*access_key*/) {
    return true;
}

bool AVManager::do_set_gamepad_count(unsigned int /*count*/) { return true; }

bool AVManager::do_get_audio_params(std::vector<audio_params_t>& /*params*/) { return true; }

bool AVManager::do_get_video_params(std::vector<video_params_t>& params) {
    return forward(callbacks.get_video_params, params);
}

bool AVManager::do_get_audio_headers(std::vector<std::vector<unsigned char>>& /*headers*/) { return true; }

bool AVManager::do_get_video_headers(std::vector<std::vector<unsigned char>>& headers) {
    return forward(callbacks.get_video_headers, headers);
}

bool AVManager::do_capture_start(capture_start_t& start) { return forward(callbacks.capture_start, &start); }

bool AVManager::do_capture_stop(capture_stop_t& stop) { return forward(callbacks.capture_stop, &stop); }

bool AVManager::do_data_start(std::vector<data_switch_t>& switches) {
    return forward(callbacks.data_start, switches);
}

bool AVManager::do_data_stop(std::vector<data_switch_t>& switches) {
    return forward(callbacks.data_stop, first_record(switches), record_count(switches));
}

bool AVManager::do_capture_restart(std::vector<video_params_t>& params, status_t& /*status*/) {
    return forward(callbacks.capture_restart, first_record(params), record_count(params));
}

bool AVManager::do_recv_microphone_data(const unsigned char* /*data*/, unsigned int /*size*/,
                                        unsigned int /*access_key*/) {
    return true;
}

// The callback's result is ignored, so the manager always gets true.
bool AVManager::do_recv_control_data(const unsigned char* data, unsigned int size) {
    forward(callbacks.recv_control_data, data, static_cast<int32_t>(size));
    return true;
}

bool AVManager::do_recv_clipboard_data(const unsigned char* data, unsigned int size) {
    forward(callbacks.recv_clipboard_data, data, static_cast<int32_t>(size));
    return true;
}

bool AVManager::do_recv_forward_data(const unsigned char* /*data*/, unsigned int /*size*/, bool /*flag*/) {
    return true;
}

bool AVManager::do_terminate_service() { return true; }

bool AVManager::do_prepare_external_controllers(const std::list<std::string>& /*online_keys*/,
                                                const client_switch_t& /*switches*/) {
    return true;
}

bool AVManager::do_control_external_controllers(const std::list<std::string>& /*online_keys*/,
                                                const client_switch_t& /*switches*/) {
    return true;
}

bool AVManager::do_kickout_external_controllers(const std::list<std::string>& /*online_keys*/) {
    return true;
}

// The exit callback's result is ignored, and the method always returns true.
bool AVManager::do_exit() {
    forward(callbacks.do_exit);
    return true;
}

bool AVManager::send_video_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                                unsigned int index, bool key_frame) {
    return webnet_manager.send_video_data(data, size, pts, index, key_frame);
}

bool AVManager::send_video_header_update() { return webnet_manager.send_video_header_update(); }

bool AVManager::send_audio_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                                unsigned int index) {
    return webnet_manager.send_audio_data(data, size, pts, index);
}

bool AVManager::send_query_devices_update() { return webnet_manager.send_query_devices_update(); }

bool AVManager::send_video_params_update() { return webnet_manager.send_video_params_update(); }

bool AVManager::send_cursor_data(const png_cursor_data_t& cursor, const unsigned char* png,
                                 unsigned int size) {
    return webnet_manager.send_png_cursor_data(cursor, png, size);
}

bool AVManager::send_clipboard_data(const unsigned char* data, unsigned int size) {
    return webnet_manager.send_clipboard_data(data, size);
}

// assign replaces out's old contents with copies of each block in order. Empty blocks leave out
// empty.
void convertToVector(std::vector<std::vector<unsigned char>>& out,
                     const std::vector<std::vector<unsigned char>>& blocks) {
    out.assign(blocks.begin(), blocks.end());
}
