#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "raw_tcp_service.h"
#include "tcp_service.h"

// A framed connection over one connection of the TCP library.
class RawTcpConnection : public RawTcpConnectionBase, public std::enable_shared_from_this<RawTcpConnection> {
public:
    RawTcpConnection(RawTcpServiceBase* service, BoostNet::TcpConnectionPtr tcp_connection);

    void set_user_data(void* data) override;
    void* get_user_data() override;
    void get_host_address(std::string& ip, unsigned short& port) override;
    void get_peer_address(std::string& ip, unsigned short& port) override;
    bool send_buffer_fill(const void* data, unsigned long length) override;
    bool send_buffer_share(std::shared_ptr<const std::vector<unsigned char>> payload) override;
    void close() override;
    unsigned long send_buffer_bytes() override;

    // Delivers every complete frame in the TCP library's buffer and drops
    // it there; false when the connection has to close.
    bool on_recv();
    // Whether on_recv has anything to do with the bytes buffered in conn: a
    // complete frame, or a header to refuse.
    static bool frame_ready(BoostNet::TcpConnectionBase& conn);

private:
    // Reads the header at data; false when it is to be refused.
    static bool read_header(const char* data, uint32_t& length);

    RawTcpServiceBase* service;
    BoostNet::TcpConnectionPtr tcp_connection;
    void* user_data;
    std::atomic<bool> closed;
};
