#ifndef WEBNET_MANAGER_WEBNET_MANAGER_H
#define WEBNET_MANAGER_WEBNET_MANAGER_H

// The boundary between the capture host and the session manager: the facade,
// the service interface the host implements and the start-up parameters.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webnet_connection.h"
#include "webnet_service.h"

// Permissions handed to the host for controllers of other hosts, in the
// order audio, video, cursor, control, microphone, clip_client_to_server,
// clip_server_to_client.
struct client_switch_t {
    switch_t audio;
    switch_t video;
    switch_t cursor;
    switch_t control;
    switch_t microphone;
    switch_t clip_client_to_server;
    switch_t clip_server_to_client;
};

// What the session manager needs of the machine. Every operation returns
// bool; records and vectors passed in are the session manager's, valid only
// during the call, and pointer/length arguments point into a received message.
class WebnetServiceBase {
public:
    virtual ~WebnetServiceBase() {}

    virtual bool do_kick_out_controllers() = 0;
    virtual bool do_query_devices(query_devices_t& devices) = 0;
    virtual bool do_query_resolutions(const std::vector<resolution_t>& request,
                                      std::vector<resolution_t>& reply) = 0;
    virtual bool do_set_audio_params(std::vector<audio_params_t>& params) = 0;
    virtual bool do_set_video_params(std::vector<video_params_t>& params) = 0;
    virtual bool do_set_video_settings(std::vector<video_settings_t>& settings) = 0;
    virtual bool do_set_screenshot_params(screenshot_params_t& params, unsigned int access_key) = 0;
    virtual bool do_set_gamepad_count(unsigned int count) = 0;
    virtual bool do_get_audio_params(std::vector<audio_params_t>& params) = 0;
    virtual bool do_get_video_params(std::vector<video_params_t>& params) = 0;
    virtual bool do_get_audio_headers(std::vector<std::vector<unsigned char>>& headers) = 0;
    virtual bool do_get_video_headers(std::vector<std::vector<unsigned char>>& headers) = 0;
    virtual bool do_capture_start(capture_start_t& start) = 0;
    virtual bool do_capture_stop(capture_stop_t& stop) = 0;
    virtual bool do_data_start(std::vector<data_switch_t>& switches) = 0;
    virtual bool do_data_stop(std::vector<data_switch_t>& switches) = 0;
    virtual bool do_capture_restart(std::vector<video_params_t>& params, status_t& status) = 0;
    virtual bool do_recv_microphone_data(const unsigned char* data, unsigned int size,
                                         unsigned int access_key) = 0;
    virtual bool do_recv_control_data(const unsigned char* data, unsigned int size) = 0;
    virtual bool do_recv_clipboard_data(const unsigned char* data, unsigned int size) = 0;
    virtual bool do_recv_forward_data(const unsigned char* data, unsigned int size, bool flag) = 0;
    virtual bool do_terminate_service() = 0;
    virtual bool do_prepare_external_controllers(const std::list<std::string>& online_keys,
                                                 const client_switch_t& switches) = 0;
    virtual bool do_control_external_controllers(const std::list<std::string>& online_keys,
                                                 const client_switch_t& switches) = 0;
    virtual bool do_kickout_external_controllers(const std::list<std::string>& online_keys) = 0;
    // The link to the local service failed or closed; the process ends right after.
    virtual bool do_exit() = 0;
};

// Start-up parameters; the caller zero-fills them and sets what it needs.
struct webnet_params_t {
    enum raw_tcp_type_t : uint32_t {
        RAW_TCP_NONE = 0,
        RAW_TCP_PORT1 = 1,  // listen on raw_tcp_port1 (first capture instance)
        RAW_TCP_PORT2 = 2,  // listen on raw_tcp_port2 (second capture instance)
    };

    bool websocket_enable;
    raw_tcp_type_t raw_tcp_type;
    bool udp_enable;
    bool multi_controller;
    bool preempt_controller;
    uint16_t websocket_port;
    uint16_t raw_tcp_port1;
    uint16_t raw_tcp_port2;
    uint16_t udp_port;
    access_t access_type;
    char access_target[128];  // shared code, or the online-access URL
    char printer_ip[16];
    uint16_t printer_port;
    bool printer_enable;
    int32_t zstd_level;  // negative: zstd's default level
    uint32_t printer_batch_bytes;
    uint32_t printer_batch_time;   // nanoseconds
    uint32_t printer_send_budget;  // bytes per second, 0 unpaced
    // The HTTP commands kick out and grant control without authentication,
    // so they are carried out only for loopback peers unless this is set.
    bool http_command_any_peer;
};

class WebnetManagerImpl;

// The session manager as the capture host sees it. Every forward returns
// false while no implementation runs.
class WebnetManager {
public:
    WebnetManager();
    ~WebnetManager();
    WebnetManager(const WebnetManager&) = delete;
    WebnetManager& operator=(const WebnetManager&) = delete;

    // A running implementation is stopped first.
    bool init(WebnetServiceBase* service, const webnet_params_t& params);
    void exit();

    bool is_connection_enable() const;
    bool is_send_video_data_enable() const;
    bool send_preempted_notice();
    bool send_audio_params_update();
    bool send_video_params_update();
    bool send_audio_header_update();
    bool send_mobile_switch_screen(screen_type_t screen);
    bool send_video_header_update();
    bool send_query_devices_update();
    bool send_audio_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                         unsigned int index);
    bool send_video_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                         unsigned int index, bool key_frame);
    bool send_cursor_data(const cursor_data_t& cursor, const unsigned char* data, unsigned int size);
    bool send_cursor_shape(shape_t shape);
    bool send_png_cursor_data(const png_cursor_data_t& cursor, const unsigned char* png, unsigned int size);
    bool send_control_data(const unsigned char* data, unsigned int size, unsigned long long pts);
    bool send_clipboard_data(const unsigned char* data, unsigned int size);
    bool send_screenshot_data(const screenshot_params_t& params, bool flag, const unsigned char* data,
                              unsigned int size, unsigned int access_key);
    bool send_exit_notification(const unsigned char* data, unsigned int size);
    bool get_states(std::map<std::string, webnet_state_t>& states, bool& changed);

private:
    std::unique_ptr<WebnetManagerImpl> impl_;  // null while no run is active
};

#endif
