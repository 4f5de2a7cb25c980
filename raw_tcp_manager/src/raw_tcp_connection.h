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
    void close() override;
    unsigned long send_buffer_bytes() override;

    // Delivers every complete frame in the TCP library's buffer and drops
    // it there; false when the connection has to close.
    bool on_recv();

private:
    bool send(const std::string& frame);

    RawTcpServiceBase* service;
    BoostNet::TcpConnectionPtr tcp_connection;
    void* user_data;
    std::atomic<bool> closed;
};
