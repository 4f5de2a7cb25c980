#ifndef WEBNET_MANAGER_WEBNET_MANAGER_IMPL_H
#define WEBNET_MANAGER_WEBNET_MANAGER_IMPL_H

// The session manager's implementation. Its members are grouped by role;
// each group's fields follow its methods, and its sources are:
//   lifecycle        webnet_manager_impl.cpp (with the workers' stop and wake)
//   session registry webnet_manager_impl.cpp, webnet_registry.h/.cpp
//   transports       webnet_transport.cpp, webnet_adapters.cpp
//   handshake        webnet_handshake.cpp
//   control          webnet_control.cpp, webnet_controllers.cpp
//   media and input  webnet_params.cpp, webnet_fanout.cpp, webnet_input.cpp
//   workers          webnet_probe.cpp (bandwidth probing)
//   HTTP commands    webnet_commands.cpp (entry), command_line*.cpp
//   printer          webnet_printer.cpp, webnet_printer_threads.cpp,
//                    printer_batcher.h/.cpp, printer_sender.h/.cpp
//
// Locks: the recursive mutex (session registry group) guards every session
// and what the handlers decide on; each worker queue has its own mutex.
// Each mutex below says what it guards and what runs under it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enet_manager.h"
#include "raw_tcp_manager.h"
#include "service_connection.h"
#include "tcp_manager.h"
#include "time/single_timer.h"
#include "time/time.h"
#include "web_manager.h"
#include "webnet_connection.h"
#include "webnet_detector.h"
#include "webnet_manager.h"
#include "webnet_printer.h"
#include "webnet_registry.h"

// Copies the seven permissions into the capture host's form, 0, 1 and 2 alike.
void convert_switch(const online_switch_t& from, client_switch_t& to);

class WebnetManagerImpl : public BoostNet::TcpServiceBase,
                          public BoostWeb::WebServiceBase,
                          public RawTcpServiceBase,
                          public EnetServiceBase,
                          public Pivrel::ISingleTimerSink {
public:
    // ---- lifecycle ----
    WebnetManagerImpl();
    // Stops a run, then deletes every session and the local-service link.
    ~WebnetManagerImpl() override;
    WebnetManagerImpl(const WebnetManagerImpl&) = delete;
    WebnetManagerImpl& operator=(const WebnetManagerImpl&) = delete;

    // Stops a previous run first; on failure stops what it started.
    bool init(WebnetServiceBase* service, const webnet_params_t& params);
    void exit();
    bool is_connection_enable() const;
    bool get_states(std::map<std::string, webnet_state_t>& states, bool& changed);
    static bool http_parse_url(const std::string& url, std::string& host, unsigned short& port,
                               std::string& path);

    // ---- session registry ----
    // The destroy timer's tick: deletes the removed sessions that are due.
    void on_timer(bool first, unsigned long count) override;
    // Tests replace the clock that times deferred deletion.
    void set_clock(WebnetRegistry::clock_function_t clock);
    // Runs read(const WebnetRegistry&) under the recursive mutex and returns
    // its result; for diagnostics and tests, which keep nothing they find
    // beyond the call.
    template <typename Read>
    auto read_registry(Read read) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return read(static_cast<const WebnetRegistry&>(registry_));
    }

    // ---- transports ----
    // BoostNet::TcpServiceBase: the local printer listeners.
    bool on_connect(std::shared_ptr<BoostNet::TcpConnectionBase> connection, const void* user) override;
    bool on_accept(std::shared_ptr<BoostNet::TcpConnectionBase> connection, unsigned short port) override;
    bool on_recv(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;
    bool on_send(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;
    void on_close(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;

    // BoostWeb::WebServiceBase: HTTP commands and WebSocket connections.
    // handle_request carries a command out only for a loopback peer, unless
    // the parameters allow any peer.
    bool target_is_path(const std::string& target) override;
    bool handle_request(const BoostWeb::HttpConnectionBase& connection,
                        const BoostWeb::HttpRequestBase& request,
                        BoostWeb::HttpResponseBase& response) override;
    void on_error(const char* who, const char* what, int code, const char* message) override;
    bool on_connect(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection, const void* user) override;
    bool on_accept(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection,
                   unsigned short port) override;
    bool on_recv(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) override;
    bool on_send(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) override;
    void on_error(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection, const char* who,
                  const char* what, int code, const char* message) override;
    void on_close(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) override;

    // RawTcpServiceBase: controllers over framed raw TCP.
    bool on_connect(std::shared_ptr<RawTcpConnectionBase> connection, const void* user) override;
    bool on_accept(std::shared_ptr<RawTcpConnectionBase> connection, unsigned short port) override;
    bool on_recv(std::shared_ptr<RawTcpConnectionBase> connection, const void* data,
                 unsigned int size) override;
    bool on_send(std::shared_ptr<RawTcpConnectionBase> connection) override;
    void on_error(std::shared_ptr<RawTcpConnectionBase> connection, const char* who, const char* what,
                  int code, const char* message) override;
    void on_close(std::shared_ptr<RawTcpConnectionBase> connection) override;

    // EnetServiceBase: controllers over UDP.
    bool on_connection_connect(std::shared_ptr<EnetConnectionBase> connection, const void* user) override;
    bool on_connection_accept(std::shared_ptr<EnetConnectionBase> connection, unsigned short port) override;
    void on_connection_close(std::shared_ptr<EnetConnectionBase> connection) override;
    bool on_channel_open(std::shared_ptr<EnetConnectionBase> connection,
                         std::shared_ptr<EnetChannelBase> channel) override;
    bool on_channel_recv(std::shared_ptr<EnetConnectionBase> connection,
                         std::shared_ptr<EnetChannelBase> channel, const void* data,
                         unsigned long size) override;
    void on_channel_close(std::shared_ptr<EnetConnectionBase> connection,
                          std::shared_ptr<EnetChannelBase> channel) override;

    // One outgoing session message: the type byte, the record (already in
    // network order) and the payload.
    static void package_data(std::vector<unsigned char>& out, av_type_t type, const void* record,
                             unsigned int record_size, const void* payload, unsigned int payload_size);

    // ---- control ----
    bool send_preempted_notice();
    // Sends the kick notice and demotes: every session (target 0), or the
    // target; nobody when requester and target are the same session.
    bool preempted_controllers(unsigned int requester, unsigned int target);
    // The HTTP commands: sessions are found by their online key, which is
    // then taken off the list; the keys left go to the capture host.
    bool kickout_controllers(std::list<std::string>& online_keys);
    bool control_controllers(std::list<std::string>& online_keys, const online_switch_t& switches);
    bool prepare_controllers(const std::list<std::string>& online_keys, const online_switch_t& switches);

    // ---- media and input ----
    bool is_send_video_data_enable() const;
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

    // ---- printer forwarding ----
    // Queues one block for the controller with that access key: the open
    // (no data), data or close block of one of its local printer
    // connections. Called by the printer listeners.
    bool save_printer_data(uint32_t access_key, uint32_t printer_index, uint32_t connection_id,
                           forward_t forward, const unsigned char* data, uint32_t length);
    // Removes and installs again every acquired printer.
    bool restart_printers();

private:
// A session message handler: a member template over the connection type,
// defined in the source file of its message group.
#define WEBNET_DECLARE_HANDLER(name)                                                                    \
    template <typename Connection>                                                                      \
    bool name(const std::shared_ptr<Connection>& connection, av_type_t type, const unsigned char* body, \
              unsigned int size);

    // ---- lifecycle ----
    bool validate(WebnetServiceBase* service, const webnet_params_t& params);
    bool start(WebnetServiceBase* service, const webnet_params_t& params);
    bool web_manager_started() const;
    bool command_peer_allowed(const BoostWeb::HttpConnectionBase& connection) const;
    bool start_web_manager();
    bool start_raw_tcp_manager(unsigned short& first, unsigned short& second);
    bool start_udp();

    // Set at the start of init, cleared at the start of exit; read anywhere.
    std::atomic<bool> running_{false};
    webnet_params_t params_{};
    WebnetServiceBase* service_ = nullptr;  // not owned
    // Created by init when a raw-TCP port is bound; kept by exit.
    std::unique_ptr<service_connection> service_connection_;

    // ---- session registry ----
    // Callers hold mutex_; the reader takes no lock.
    bool append_safe_webnet_connection(std::unique_ptr<webnet_connection_t> session);
    void remove_safe_webnet_connection(webnet_connection_t* session);
    void destroy_safe_webnet_connection(unsigned long long now);
    bool get_fast_webnet_connection(std::vector<webnet_connection_t*>& out) const;
    // Steps of exit; each takes mutex_.
    void clear_connections();
    void clear_webnet_connections();

    // Guards the registry (sessions, keys, history, the snapshot's writers),
    // the issued-key set, the gamepad count, the changes of the controller
    // count and every session's plain fields (webnet_connection.h).
    // Lock order: a transport's own lock (the raw-TCP connection table, held
    // around its callbacks), then this, then the local-service link's
    // connection mutex or printer_mutex_. No other mutex of this class is
    // taken and no controllers' transport is stopped under it. Run under it:
    // the capture host's do_capture_start, do_data_start, do_capture_stop,
    // do_terminate_service (when the last connection of a session in control
    // closes) and do_set_gamepad_count (capture stop, data start, close,
    // client_control); sends on sessions' connections; the link's
    // set_connection_count; the printer install handler's start of a
    // controller's printer listeners and the platform's install hook, and the
    // close path's stop of them and remove hook (their callbacks never take
    // this mutex).
    // Recursive because the capture host may call back into the facade
    // (get_states, send_preempted_notice) from a call made under it.
    std::recursive_mutex mutex_;
    WebnetRegistry registry_;
    // Calls on_timer every 500 ms while the manager runs.
    Pivrel::SingleTimer destroy_timer_;

    // ---- transports ----
    struct udp_packet_t {
        std::shared_ptr<EnetChannelBase> channel;
        std::vector<unsigned char> data;
        bool close;  // the channel has closed: run its close path here
    };

    template <typename Connection>
    bool handle_message(const std::shared_ptr<Connection>& connection, av_type_t type,
                        const unsigned char* body, unsigned int size);
    static const char* get_channel_name(channel_t channel);
    // The reply path on one connection; the bytes sent count for its session.
    template <typename Connection>
    bool send_data(const std::shared_ptr<Connection>& connection, av_type_t type, const void* record,
                   unsigned int record_size, const void* payload, unsigned int payload_size);
    bool send_data(const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection,
                   const std::vector<unsigned char>& message);
    bool send_data(const std::shared_ptr<RawTcpConnectionBase>& connection,
                   const std::vector<unsigned char>& message);
    bool send_data(const std::shared_ptr<EnetChannelBase>& connection,
                   const std::vector<unsigned char>& message);
    template <typename Connection>
    void connection_close(const std::shared_ptr<Connection>& connection);
    // Caller holds mutex_. A session's last channel is gone: it leaves
    // control and the registry.
    void end_session(webnet_connection_t* session);
    webnet_connection_data_t* create_connection_data();
    void destroy_connection_data(webnet_connection_data_t* data);
    void clear_connection_data();
    void handle_udp_recv_data_thread();
    void handle_udp_packet(udp_packet_t& packet);
    void clear_udp_recv_data();

    BoostWeb::WebManager web_manager_;
    RawTcpManager raw_tcp_manager_;
    EnetManager enet_manager_;
    // Guards connection_data_: every live per-connection data, freed at exit
    // when a transport stopped without closing its connection. Taken alone
    // (accept and close callbacks, exit); nothing is called under it.
    std::mutex connection_data_mutex_;
    std::unordered_map<webnet_connection_data_t*, std::unique_ptr<webnet_connection_data_t>> connection_data_;
    // ENet packets and closes, run on the UDP-receive thread in arrival order.
    std::thread udp_recv_thread_;
    // Guards udp_recv_queue_. Taken alone: by the ENet host's thread to
    // queue, by the UDP-receive thread to take a batch (handled after
    // unlocking) and by exit to wake it; nothing is called under it.
    std::mutex udp_recv_mutex_;
    std::condition_variable udp_recv_wake_;
    std::list<udp_packet_t> udp_recv_queue_;

    // ---- handshake ----
    WEBNET_DECLARE_HANDLER(handle_exchange_key_message)
    WEBNET_DECLARE_HANDLER(handle_authenticate_message)
    WEBNET_DECLARE_HANDLER(handle_open_channel_message)
    static std::string get_version_string(unsigned int version);
    std::string get_webnet_token(unsigned int access_key,
                                 const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection,
                                 const std::string& online_key) const;
    std::string get_webnet_token(unsigned int access_key,
                                 const std::shared_ptr<RawTcpConnectionBase>& connection,
                                 const std::string& online_key) const;
    std::string get_webnet_token(unsigned int access_key, const std::shared_ptr<EnetChannelBase>& connection,
                                 const std::string& online_key) const;
    std::string make_webnet_token(unsigned int access_key, const char* transport,
                                  const std::string& online_key) const;
    // The credential check by the configured access type. With the online
    // check it waits for the HTTP answer, so callers do not hold mutex_.
    bool authenticate_test(access_t requested, const char* masked, unsigned int length,
                           unsigned int pending_key, reason_t& reason, std::string& online_key,
                           online_switch_t& permissions);
    bool authenticate_check(const char* masked, unsigned int length, unsigned int pending_key,
                            reason_t& reason, std::string& online_key, online_switch_t& permissions,
                            uint32_t& occupant);
    bool online_key_test(const std::string& online_key, online_switch_t& permissions);
    // Caller holds mutex_.
    bool online_key_occupied_test(const std::string& online_key, reason_t& reason, uint32_t& occupant);
    static bool http_send_recv(const std::string& host, unsigned short port, const std::string& path,
                               const std::string& content_type, const std::string& body, std::string& answer);
    static bool http_parse_response(const std::string& answer, online_switch_t& permissions);
    bool is_registered(uint32_t access_key);
    // Callers hold mutex_.
    uint32_t issue_access_key(uint32_t pending_key);
    template <typename Connection>
    bool create_session(const std::shared_ptr<Connection>& connection, const std::string& online_key,
                        const online_switch_t& permissions);
    template <typename Connection>
    void detach_from_other_session(const std::shared_ptr<Connection>& connection,
                                   webnet_connection_t* target);

    // The online-access address (access type 3), parsed by init.
    std::string online_host_;
    unsigned short online_port_ = 0;
    std::string online_path_;
    // Every access key issued since construction; never issued twice.
    std::set<uint32_t> issued_keys_;

    // ---- control ----
    WEBNET_DECLARE_HANDLER(handle_capture_start_message)
    WEBNET_DECLARE_HANDLER(handle_capture_stop_message)
    WEBNET_DECLARE_HANDLER(handle_data_start_message)
    WEBNET_DECLARE_HANDLER(handle_data_stop_message)
    WEBNET_DECLARE_HANDLER(handle_kick_out_controller_message)
    WEBNET_DECLARE_HANDLER(handle_terminate_service_message)
    // Callers of the next six hold mutex_.
    // The count grows and is reported; the session and its history entry
    // are marked in control.
    void take_control(webnet_connection_t* session);
    void demote_controller(webnet_connection_t* session);
    void kick_controllers(unsigned int requester, unsigned int target);
    bool decide_capture_start(webnet_connection_t* session, capture_start_t& record);
    void replace_switches(webnet_connection_t* session, const std::vector<data_switch_t>& records);
    // Recounts the gamepads of the sessions in control and hands a changed
    // count to the capture host.
    void update_gamepad_count();
    // Caller holds mutex_: the new count in count, true when it changed; the
    // caller hands it over, under mutex_ or after releasing it.
    bool recount_gamepads(uint32_t& count);
    // The kick notice: who asked, whom it concerns, and reason 3.
    static std::vector<unsigned char> kick_notice(unsigned int requester, unsigned int target);
    uint8_t decide_kick_out(const kick_out_controller_t& record, uint32_t own_key);
    bool requester_in_control(uint32_t access_key);
    template <typename Connection>
    bool reply_switches(const std::shared_ptr<Connection>& connection, av_type_t type,
                        std::vector<data_switch_t>& records, const char* failure);

    // Registered sessions in control; changed under mutex_, read anywhere.
    std::atomic<uint32_t> controller_count_{0};
    // The value last given to do_set_gamepad_count.
    uint32_t gamepad_count_ = 0;
    // Monotonic raw nanoseconds of the last control, data or registry
    // change, and the one get_states last reported.
    std::atomic<uint64_t> last_change_time_{0};
    std::atomic<uint64_t> last_reported_time_{0};

    // ---- media and input ----
    WEBNET_DECLARE_HANDLER(handle_audio_params_message)
    WEBNET_DECLARE_HANDLER(handle_video_params_message)
    WEBNET_DECLARE_HANDLER(handle_audio_header_message)
    WEBNET_DECLARE_HANDLER(handle_video_header_message)
    WEBNET_DECLARE_HANDLER(handle_video_settings_message)
    WEBNET_DECLARE_HANDLER(handle_capture_restart_message)
    WEBNET_DECLARE_HANDLER(handle_screenshot_params_message)
    WEBNET_DECLARE_HANDLER(handle_query_devices_message)
    WEBNET_DECLARE_HANDLER(handle_query_resolutions_message)
    WEBNET_DECLARE_HANDLER(handle_microphone_data_message)
    WEBNET_DECLARE_HANDLER(handle_control_data_message)
    WEBNET_DECLARE_HANDLER(handle_clipboard_data_message)
    WEBNET_DECLARE_HANDLER(handle_echo_data_message)
    void grow_switches(webnet_connection_t* session, size_t count);
    template <typename Connection, typename Record, typename Reply>
    bool handle_params_message(const std::shared_ptr<Connection>& connection, const unsigned char* body,
                               unsigned int size, const char* name,
                               bool (WebnetServiceBase::*apply)(std::vector<Record>&), Reply reply);
    template <typename Connection, typename Record>
    bool send_records_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                           std::vector<Record>& records, const char* name);
    template <typename Connection, typename Reply>
    bool handle_header_message(const std::shared_ptr<Connection>& connection, unsigned int size,
                               const char* name,
                               bool (WebnetServiceBase::*fetch)(std::vector<std::vector<unsigned char>>&),
                               Reply reply);
    template <typename Connection>
    bool send_audio_params_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                std::vector<audio_params_t>& records);
    template <typename Connection>
    bool send_video_params_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                std::vector<video_params_t>& records);
    template <typename Connection>
    bool send_audio_header_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                std::vector<std::vector<unsigned char>>& headers);
    template <typename Connection>
    bool send_video_header_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                std::vector<std::vector<unsigned char>>& headers);
    template <typename Connection>
    bool send_header_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                          std::vector<std::vector<unsigned char>>& headers, const char* name);
    template <typename Record>
    bool send_records_update(av_type_t type, bool (WebnetServiceBase::*fetch)(std::vector<Record>&));
    bool send_header_update(av_type_t type,
                            bool (WebnetServiceBase::*fetch)(std::vector<std::vector<unsigned char>>&));
    bool handle_gamepad_update(webnet_connection_t* session, const unsigned char* payload,
                               unsigned int length);
    bool handle_forward_data(webnet_connection_t* session, const unsigned char* payload, unsigned int length);
    // One message to every registered session the filter passes; no lock.
    template <typename Build, typename Filter>
    void fan_out(channel_t channel, Build build, Filter filter);
    void send_to_sessions(const std::vector<unsigned char>& message, bool controllers_only);

    // ---- workers ----
    WEBNET_DECLARE_HANDLER(handle_bandwidth_detect_message)
    // The probe thread takes no lock of this class: it reads the sessions
    // through the snapshot and only queues sends.
    void handle_webnet_detect_thread();
    // One pass: at most one due probe per session with a schedule; the
    // schedules of sessions that have gone are dropped. Returns the time
    // until the nearest next probe (at most a second).
    uint64_t send_probes(WebnetDetector::detect_map_t& schedules, std::vector<webnet_connection_t*>& sessions,
                         std::vector<unsigned char>& message);
    // Wakes a queue-driven worker under its queue's mutex and joins it.
    void stop_worker(std::thread& worker, std::mutex& mutex, std::condition_variable& wake);
    // Clears the running flag under a worker's queue mutex and wakes it.
    void wake_worker(std::mutex& mutex, std::condition_variable& wake);

    // Requests queue under its own mutex (taken alone, nothing called under
    // it); the schedules belong to the probe thread, and to exit once it
    // has joined that thread.
    WebnetDetector detector_;
    std::thread detect_thread_;

    // ---- printer forwarding ----
    WEBNET_DECLARE_HANDLER(handle_printer_install_message)
    WEBNET_DECLARE_HANDLER(handle_printer_data_message)
    // Caller holds mutex_: the port of the next printer, never 0.
    uint16_t next_printer_port();
    // Caller holds mutex_. Starts the listeners and installs the printers;
    // the access key's printers are recorded only when both succeed.
    bool acquire_printers(uint32_t access_key, std::vector<printer_params_t>& printers);
    // Forget the printers and local connections of one controller (the close
    // path, under mutex_) or of all (exit, once the printer threads have
    // ended); stop their listeners after printer_mutex_ is released.
    void release_printers(uint32_t access_key);
    void release_printers();
    // Waits for each listener's I/O thread to end; the links its connections
    // point at may be freed afterwards.
    static void stop_printer_managers(std::vector<std::unique_ptr<BoostNet::TcpManager>>& managers);
    // Caller holds printer_mutex_: the link leaves its owner's list (and is
    // freed) unless a release took the list; then it is freed with it.
    void forget_printer_link(printer_link_t* link);
    // Applies one printer data body from the controller with that access key.
    bool forward_printer_data(uint32_t access_key, const unsigned char* data, unsigned int size);
    // Caller holds printer_mutex_; the caller erases the entry.
    void close_printer_connection(printer_connection_data_t& entry, const printer_id_t& id);
    // Caller holds printer_mutex_; the write only queues.
    void write_printer_connection(printer_connection_data_t& entry, const printer_id_t& id,
                                  const printer_data_t& record, const unsigned char* payload,
                                  unsigned int payload_size);
    // One printer data message on the session's printer channel.
    bool send_printer_data(webnet_connection_t* session, uint32_t printer_index, uint32_t connection_id,
                           forward_t forward, const unsigned char* data, uint32_t length,
                           uint32_t raw_length);
    void handle_printer_recv_data_thread();
    void handle_printer_send_data_thread();
    // Appends the blocks to the send queue and wakes the printer-send thread.
    void queue_printer_blocks(printer_queue_t& blocks);
    // Empties the raw and the send queue.
    void clear_printer_buffer_data();

    // Guards the printers (printers_), their listener managers, the local
    // connections (printer_connections_) and the links (printer_links_).
    // Lock order: mutex_, then this; never held together with a queue mutex.
    // Taken by the install handler (under mutex_), the close path's release
    // (under mutex_), the listeners' callbacks (on their managers' I/O
    // threads), incoming printer data and exit. Run under it: local
    // connections' send_buffer_fill and close, which only queue. A listener
    // manager is started and stopped with it released, since the manager's
    // callbacks take it.
    std::mutex printer_mutex_;
    std::map<uint32_t, std::vector<printer_params_t>> printers_;  // by owner
    std::map<uint32_t, std::unique_ptr<BoostNet::TcpManager>> printer_managers_;
    std::map<printer_id_t, printer_connection_data_t> printer_connections_;
    // Per owner, the accepted connections' links, in accept order.
    std::map<uint32_t, std::list<printer_link_t>> printer_links_;
    // Filled at start by the platform; handed to the install and remove
    // hooks. Under mutex_ while the manager runs.
    std::string printer_script_;
    std::string printer_second_script_;
    // Under mutex_; set back to 0 by exit.
    uint16_t printer_port_counter_ = 0;
    std::thread printer_recv_thread_;
    std::thread printer_send_thread_;
    // Each printer queue's mutex and wake-up, guarding that queue (blocks of
    // local connections, by connection). Taken alone: by save_printer_data
    // to append (listener threads), by its thread to wait and take the whole
    // queue, by the printer-receive thread to append to the send queue, and
    // by exit to wake and clear. Nothing is called under them.
    std::mutex printer_recv_mutex_;
    std::condition_variable printer_recv_wake_;
    printer_queue_t printer_recv_queue_;
    std::mutex printer_send_mutex_;
    std::condition_variable printer_send_wake_;
    printer_queue_t printer_send_queue_;

#undef WEBNET_DECLARE_HANDLER
};

#endif
