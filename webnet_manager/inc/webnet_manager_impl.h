#ifndef WEBNET_MANAGER_WEBNET_MANAGER_IMPL_H
#define WEBNET_MANAGER_WEBNET_MANAGER_IMPL_H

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

// The session manager: transports, worker threads, the session registry and
// the link to the local service.
class WebnetManagerImpl : public BoostNet::TcpServiceBase,
                          public BoostWeb::WebServiceBase,
                          public RawTcpServiceBase,
                          public EnetServiceBase,
                          public Pivrel::ISingleTimerSink {
public:
    typedef Pivrel::MonotonicTime (*clock_function_t)();

    // The registry refuses sessions beyond this many; the snapshot's fourth
    // buffer (2^32 - 1 entries) is therefore never needed.
    static const uint32_t MAX_WEBNET_CONNECTIONS = 16777215;
    static const uint32_t BUFFER_COUNT = 4;
    static const uint64_t BUFFER_CAPACITIES[BUFFER_COUNT];
    static const uint64_t DELETION_DELAY = 60;  // seconds a removed session is kept

    WebnetManagerImpl();
    ~WebnetManagerImpl() override;
    WebnetManagerImpl(const WebnetManagerImpl&) = delete;
    WebnetManagerImpl& operator=(const WebnetManagerImpl&) = delete;

    bool init(WebnetServiceBase* service, const webnet_params_t& params);
    void exit();

    bool is_connection_enable() const;
    bool get_states(std::map<std::string, webnet_state_t>& states, bool& changed);

    // Media, parameter and notice senders.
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
    bool send_cursor_data(const cursor_data_t& cursor, const unsigned char* data,
                          unsigned int size);
    bool send_cursor_shape(shape_t shape);
    bool send_png_cursor_data(const png_cursor_data_t& cursor, const unsigned char* png,
                              unsigned int size);
    bool send_control_data(const unsigned char* data, unsigned int size, unsigned long long pts);
    bool send_clipboard_data(const unsigned char* data, unsigned int size);
    bool send_screenshot_data(const screenshot_params_t& params, bool flag,
                              const unsigned char* data, unsigned int size,
                              unsigned int access_key);
    bool send_exit_notification(const unsigned char* data, unsigned int size);

    // Session registry. Writers hold the recursive mutex. append returns
    // false when the registry is full (the session is not registered).
    bool append_safe_webnet_connection(webnet_connection_t* session);
    void remove_safe_webnet_connection(webnet_connection_t* session);
    void destroy_safe_webnet_connection(unsigned long long now);
    // Lock-free reader: the sessions registered at one consistent moment.
    bool get_fast_webnet_connection(std::vector<webnet_connection_t*>& out) const;

    // The destroy timer's tick: deletes the removed sessions that are due.
    void on_timer(bool first, unsigned long count) override;

    static bool http_parse_url(const std::string& url, std::string& host, unsigned short& port,
                               std::string& path);

    // Tests replace the clock that times deferred deletion.
    void set_clock(clock_function_t clock);

    // Registry introspection for tests and diagnostics.
    uint32_t current_buffer_index() const;
    uint64_t snapshot_version() const;
    size_t pending_deletions();
    size_t history_size();

    // BoostNet::TcpServiceBase: the local printer listeners.
    bool on_connect(std::shared_ptr<BoostNet::TcpConnectionBase> connection,
                    const void* user) override;
    bool on_accept(std::shared_ptr<BoostNet::TcpConnectionBase> connection,
                   unsigned short port) override;
    bool on_recv(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;
    bool on_send(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;
    void on_close(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;

    // BoostWeb::WebServiceBase: HTTP commands and WebSocket connections.
    bool target_is_path(const std::string& target) override;
    bool handle_request(const BoostWeb::HttpConnectionBase& connection,
                        const BoostWeb::HttpRequestBase& request,
                        BoostWeb::HttpResponseBase& response) override;
    void on_error(const char* who, const char* what, int code, const char* message) override;
    bool on_connect(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection,
                    const void* user) override;
    bool on_accept(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection,
                   unsigned short port) override;
    bool on_recv(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) override;
    bool on_send(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) override;
    void on_error(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection, const char* who,
                  const char* what, int code, const char* message) override;
    void on_close(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) override;

    // RawTcpServiceBase: controllers over framed raw TCP.
    bool on_connect(std::shared_ptr<RawTcpConnectionBase> connection, const void* user) override;
    bool on_accept(std::shared_ptr<RawTcpConnectionBase> connection,
                   unsigned short port) override;
    bool on_recv(std::shared_ptr<RawTcpConnectionBase> connection, const void* data,
                 unsigned int size) override;
    bool on_send(std::shared_ptr<RawTcpConnectionBase> connection) override;
    void on_error(std::shared_ptr<RawTcpConnectionBase> connection, const char* who,
                  const char* what, int code, const char* message) override;
    void on_close(std::shared_ptr<RawTcpConnectionBase> connection) override;

    // EnetServiceBase: controllers over UDP.
    bool on_connection_connect(std::shared_ptr<EnetConnectionBase> connection,
                               const void* user) override;
    bool on_connection_accept(std::shared_ptr<EnetConnectionBase> connection,
                              unsigned short port) override;
    void on_connection_close(std::shared_ptr<EnetConnectionBase> connection) override;
    bool on_channel_open(std::shared_ptr<EnetConnectionBase> connection,
                         std::shared_ptr<EnetChannelBase> channel) override;
    bool on_channel_recv(std::shared_ptr<EnetConnectionBase> connection,
                         std::shared_ptr<EnetChannelBase> channel, const void* data,
                         unsigned long size) override;
    void on_channel_close(std::shared_ptr<EnetConnectionBase> connection,
                          std::shared_ptr<EnetChannelBase> channel) override;

private:
    // Tests reach the history and the change times through it.
    friend struct WebnetManagerImplProbe;

    typedef std::pair<std::shared_ptr<EnetChannelBase>, std::vector<unsigned char>> udp_packet_t;

    bool validate(WebnetServiceBase* service, const webnet_params_t& params);
    bool start(WebnetServiceBase* service, const webnet_params_t& params);
    bool web_manager_started() const;
    bool start_web_manager();
    bool start_raw_tcp_manager(unsigned short& first, unsigned short& second);
    bool start_udp();
    void stop_worker(std::thread& worker, std::mutex& mutex, std::condition_variable& wake);
    unsigned long long now_seconds() const;
    void begin_snapshot_update();
    void publish_snapshot();
    static void copy_entries(std::atomic<webnet_connection_t*>* buffer, uint32_t count,
                             std::vector<webnet_connection_t*>& copy);
    void prune_history(const webnet_detail_t* detail);

    void clear_connections();
    void clear_udp_recv_data();
    void clear_webnet_connections();

    // Worker threads.
    void handle_webnet_detect_thread();
    void handle_udp_recv_data_thread();
    void handle_printer_recv_data_thread();
    void handle_printer_send_data_thread();

    // Printer forwarding.
    bool get_printer_scripts(std::string& install_script, std::string& remove_script);
    void clear_printer_buffer_data();
    void release_printers();

    std::atomic<bool> running_;
    std::string online_host_;
    unsigned short online_port_;
    std::string online_path_;
    webnet_params_t params_;
    WebnetServiceBase* service_;
    BoostWeb::WebManager web_manager_;
    RawTcpManager raw_tcp_manager_;
    EnetManager enet_manager_;
    WebnetDetector detector_;
    std::thread detect_thread_;
    std::thread udp_recv_thread_;
    std::thread printer_recv_thread_;
    std::thread printer_send_thread_;
    std::atomic<uint64_t> last_change_time_;
    std::atomic<uint64_t> last_reported_time_;
    std::atomic<uint64_t> next_deletion_deadline_;
    Pivrel::SingleTimer destroy_timer_;
    std::string printer_install_script_;
    std::string printer_remove_script_;
    unsigned short printer_port_counter_;
    std::mutex printer_mutex_;
    uint32_t gamepad_count_;
    std::set<uint32_t> issued_keys_;
    std::map<uint32_t, webnet_connection_t*> connections_;
    std::map<std::string, uint32_t> online_keys_;
    std::atomic<uint32_t> controller_count_;
    std::recursive_mutex mutex_;

    // The registered sessions in registration order and their published snapshot.
    std::vector<webnet_connection_t*> master_;
    std::atomic<uint64_t> version_;
    std::atomic<bool> stable_;
    std::list<std::pair<uint64_t, webnet_connection_t*>> deferred_;
    std::atomic<std::atomic<webnet_connection_t*>*> buffers_[BUFFER_COUNT];
    std::atomic<uint32_t> buffer_index_;
    std::atomic<uint32_t> published_count_;

    std::list<udp_packet_t> udp_recv_queue_;
    std::mutex udp_recv_mutex_;
    std::condition_variable udp_recv_wake_;
    std::mutex printer_recv_mutex_;
    std::condition_variable printer_recv_wake_;
    std::mutex printer_send_mutex_;
    std::condition_variable printer_send_wake_;

    std::list<webnet_detail_t> history_;
    std::unique_ptr<service_connection> service_connection_;
    std::atomic<clock_function_t> clock_;
};

#endif
