#ifndef TAVCAPTURE_TAVCAPTURE_AVMANAGER_H
#define TAVCAPTURE_TAVCAPTURE_AVMANAGER_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "webnet_manager.h"

// The capture host's functions that AVManager forwards to, in this order.
// Each takes the user pointer first; an empty entry is not installed.
struct AVManagerCallback_t {
    bool (*capture_start)(void* user, capture_start_t* start);
    bool (*capture_stop)(void* user, capture_stop_t* stop);
    bool (*data_start)(void* user, std::vector<data_switch_t>& switches);
    bool (*data_stop)(void* user, data_switch_t* first, int32_t count);
    bool (*query_devices)(void* user, query_devices_t* devices);
    bool (*query_resolutions)(void* user, std::vector<resolution_t>& reply);
    bool (*set_video_params)(void* user, video_params_t* first, int32_t count);
    bool (*get_video_params)(void* user, std::vector<video_params_t>& params);
    bool (*recv_control_data)(void* user, const unsigned char* data, int32_t length);
    bool (*recv_clipboard_data)(void* user, const unsigned char* data, int32_t length);
    bool (*set_video_settings)(void* user, video_settings_t* first, int32_t count);
    bool (*capture_restart)(void* user, video_params_t* first, int32_t count);
    bool (*get_video_headers)(void* user, std::vector<std::vector<unsigned char>>& headers);
    bool (*do_exit)(void* user);
};

// The capture host's bridge to the session manager: the session manager
// calls it for everything that touches the machine, and it forwards to the
// installed callbacks or answers true; the host's media and events reach the
// controllers through its send operations. No lock and no thread of its own:
// everything runs on the caller's thread.
class AVManager : public WebnetServiceBase {
public:
    AVManager();
    // Writes "~AVManager" to standard output, then stops the session manager.
    ~AVManager() override;
    AVManager(const AVManager&) = delete;
    AVManager& operator=(const AVManager&) = delete;

    // Starts the session manager on raw TCP alone at the port's low 16 bits,
    // several controllers at once, open access; whether it started is not
    // reported. The callbacks are installed before this.
    void init(int port, void* user, webnet_params_t::raw_tcp_type_t mode);

    bool do_kick_out_controllers() override;
    bool do_query_devices(query_devices_t& devices) override;
    bool do_query_resolutions(const std::vector<resolution_t>& request,
                              std::vector<resolution_t>& reply) override;
    bool do_set_audio_params(std::vector<audio_params_t>& params) override;
    bool do_set_video_params(std::vector<video_params_t>& params) override;
    bool do_set_video_settings(std::vector<video_settings_t>& settings) override;
    bool do_set_screenshot_params(screenshot_params_t& params, unsigned int access_key) override;
    bool do_set_gamepad_count(unsigned int count) override;
    bool do_get_audio_params(std::vector<audio_params_t>& params) override;
    bool do_get_video_params(std::vector<video_params_t>& params) override;
    bool do_get_audio_headers(std::vector<std::vector<unsigned char>>& headers) override;
    bool do_get_video_headers(std::vector<std::vector<unsigned char>>& headers) override;
    bool do_capture_start(capture_start_t& start) override;
    bool do_capture_stop(capture_stop_t& stop) override;
    bool do_data_start(std::vector<data_switch_t>& switches) override;
    bool do_data_stop(std::vector<data_switch_t>& switches) override;
    bool do_capture_restart(std::vector<video_params_t>& params, status_t& status) override;
    bool do_recv_microphone_data(const unsigned char* data, unsigned int size,
                                 unsigned int access_key) override;
    bool do_recv_control_data(const unsigned char* data, unsigned int size) override;
    bool do_recv_clipboard_data(const unsigned char* data, unsigned int size) override;
    bool do_recv_forward_data(const unsigned char* data, unsigned int size, bool flag) override;
    bool do_terminate_service() override;
    bool do_prepare_external_controllers(const std::list<std::string>& online_keys,
                                         const client_switch_t& switches) override;
    bool do_control_external_controllers(const std::list<std::string>& online_keys,
                                         const client_switch_t& switches) override;
    bool do_kickout_external_controllers(const std::list<std::string>& online_keys) override;
    bool do_exit() override;

    bool send_video_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                         unsigned int index, bool key_frame);
    bool send_video_header_update();
    bool send_audio_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                         unsigned int index);
    bool send_query_devices_update();
    bool send_video_params_update();
    bool send_cursor_data(const png_cursor_data_t& cursor, const unsigned char* png, unsigned int size);
    bool send_clipboard_data(const unsigned char* data, unsigned int size);

private:
    // Calls the callback with the user pointer first; true when it is empty.
    template <typename... Callback, typename... Args>
    bool forward(bool (*callback)(void*, Callback...), Args&&... args);

    WebnetManager webnet_manager;
    void* user_context;

public:
    // Filled by the capture host before init; all empty until then.
    AVManagerCallback_t callbacks;
};

// Replaces `out` with a copy of each block, in order.
void convertToVector(std::vector<std::vector<unsigned char>>& out,
                     const std::vector<std::vector<unsigned char>>& blocks);

#endif
