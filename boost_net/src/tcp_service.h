#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace BoostNet {

// TLS material of one side, read only during TcpManager::init.
struct Certificate {
    bool from_file;           // true: the strings are paths; false: PEM text
    const char* certificate;  // server: own chain; client: trusted authority (null: system store)
    const char* private_key;  // server: required; client: optional own key
    const char* dh_params;    // server only, optional
    const char* password;     // pass phrase of an encrypted key, or null
};

class TcpConnectionBase {
public:
    TcpConnectionBase();
    virtual ~TcpConnectionBase();

    void set_user_data(void* data);
    void* get_user_data() const;

    virtual void get_host_address(std::string& address, unsigned short& port) = 0;
    virtual void get_peer_address(std::string& address, unsigned short& port) = 0;
    virtual uint32_t send_buffer_size() = 0;
    virtual const char* recv_buffer_data() = 0;
    virtual unsigned long recv_buffer_size() = 0;
    virtual bool recv_buffer_copy(void* dst, unsigned long len) = 0;
    virtual bool recv_buffer_move(void* dst, unsigned long len) = 0;
    virtual bool recv_buffer_drop(unsigned long len) = 0;
    virtual void recv_buffer_water_mark(unsigned long mark) = 0;
    virtual bool send_buffer_fill(const void* data, unsigned long len) = 0;
    virtual void close() = 0;
    // Bytes accepted by send_buffer_fill and not yet written.
    virtual unsigned long send_buffer_bytes() = 0;
    // As send_buffer_fill of head followed by body, copied into one block.
    virtual bool send_buffer_join(const void* head, unsigned long head_len, const void* body,
                                  unsigned long body_len) = 0;
    // Queues a copy of head followed by body as one block without copying
    // body: both leave in one gather write. body must not change afterwards.
    virtual bool send_buffer_share(const void* head, unsigned long head_len,
                                   std::shared_ptr<const std::vector<unsigned char>> body) = 0;

private:
    void* user_data;
};

using TcpConnectionPtr = std::shared_ptr<TcpConnectionBase>;

// Implemented by the user; called on the manager's I/O threads.
// For on_connect, on_accept, on_recv and on_send, false closes the connection.
class TcpServiceBase {
public:
    virtual ~TcpServiceBase() = default;

    virtual bool on_connect(TcpConnectionPtr conn, const void* user) = 0;
    virtual bool on_accept(TcpConnectionPtr conn, unsigned short port) = 0;
    virtual bool on_recv(TcpConnectionPtr conn) = 0;
    virtual bool on_send(TcpConnectionPtr conn) = 0;
    virtual void on_close(TcpConnectionPtr conn) = 0;
};

}  // namespace BoostNet
