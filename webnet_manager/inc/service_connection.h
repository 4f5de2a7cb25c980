#ifndef WEBNET_MANAGER_SERVICE_CONNECTION_H
#define WEBNET_MANAGER_SERVICE_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "extern_config_path.h"
#include "tcp_manager.h"

class WebnetServiceBase;

#pragma pack(push, 1)
// Header in front of every message on the local-service link.
struct TcpHeader {
    uint8_t magic[2];  // "QX"
    uint8_t version;   // 1
    uint8_t type;      // local_service::message_type
    uint32_t length;   // payload bytes, big-endian

    TcpHeader();
    TcpHeader(uint8_t type, uint32_t length);

    bool check() const;
    uint8_t get_type() const;
    uint32_t get_length() const;
};
#pragma pack(pop)
static_assert(sizeof(TcpHeader) == 8, "the link's frame header is 8 bytes");

// The session manager's client of the local service: registers the raw-TCP
// port and reports the number of controllers in control. The link is the
// process's lifeline: when it cannot be set up or is lost, the process ends.
class service_connection : public BoostNet::TcpServiceBase {
public:
    // Identities exchanged in check / check_response; the local service holds
    // the same two texts. Never logged.
    static const char HOST_IDENTITY[17];
    static const char SERVICE_IDENTITY[16];
    // Frames are tiny; a longer announced payload ends the link like a wrong magic.
    static const uint32_t MAX_PAYLOAD_LENGTH = 1u << 20;

    service_connection();
    ~service_connection() override;
    service_connection(const service_connection&) = delete;
    service_connection& operator=(const service_connection&) = delete;

    // Starts connecting to the local service and returns at once. Ends the
    // process when the service's port cannot be read or the client cannot start.
    bool init(WebnetServiceBase* service, unsigned short free_port, unsigned short professional_port);
    // Sends one connection_count; nothing while the link holds no connection.
    void set_connection_count(int count);

    void send_msg(uint8_t type, const std::string& payload);
    bool on_msg(uint8_t type, const unsigned char* data, uint32_t length);
    bool on_check_response(const unsigned char* data, uint32_t length);
    bool on_register_capturer_port_response(const unsigned char* data, uint32_t length);

    bool on_connect(std::shared_ptr<BoostNet::TcpConnectionBase> connection, const void* user) override;
    bool on_accept(std::shared_ptr<BoostNet::TcpConnectionBase> connection, unsigned short port) override;
    bool on_recv(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;
    bool on_send(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;
    void on_close(std::shared_ptr<BoostNet::TcpConnectionBase> connection) override;

private:
    typedef std::function<bool(const unsigned char*, uint32_t)> handler_t;

    static std::string config_file_path();
    std::shared_ptr<BoostNet::TcpConnectionBase> connection();
    void set_connection(std::shared_ptr<BoostNet::TcpConnectionBase> connection);
    // The link is gone: let the host stop capture, then end the process.
    // Does nothing while this object tears the link down itself.
    void end_process_after_loss();

    WebnetServiceBase* service_;
    unsigned short free_port_;
    unsigned short professional_port_;
    BoostNet::TcpManager manager_;
    std::shared_ptr<BoostNet::TcpConnectionBase> connection_;
    std::string recv_buffer_;
    std::map<uint8_t, handler_t> handlers_;
    // Guards connection_: set and dropped on the I/O thread, read by the
    // threads that report the controller count, which may hold the session
    // manager's recursive mutex (taken before this one, never after). Held
    // only to copy or replace the pointer; nothing is called under it.
    std::mutex connection_mutex_;
    std::atomic<bool> stopping_;
};

#endif
