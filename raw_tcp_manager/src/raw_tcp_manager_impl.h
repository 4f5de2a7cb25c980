#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "raw_tcp_connection.h"
#include "raw_tcp_service.h"
#include "tcp_manager.h"

// Translates the TCP library's callbacks into framed ones. The connection
// table's mutex is held while a frame or a close is delivered, so no caller
// may call exit while holding a lock that one of its callbacks takes.
class RawTcpManagerImpl : public BoostNet::TcpServiceBase {
public:
    RawTcpManagerImpl();
    ~RawTcpManagerImpl() override;
    RawTcpManagerImpl(const RawTcpManagerImpl&) = delete;
    RawTcpManagerImpl& operator=(const RawTcpManagerImpl&) = delete;

    bool init(RawTcpServiceBase* service, const std::string& ip, unsigned short port,
              unsigned short& bound_port);
    bool create_connection(const std::string& host, unsigned short port, const void* user);
    void exit();

    bool on_connect(BoostNet::TcpConnectionPtr conn, const void* user) override;
    bool on_accept(BoostNet::TcpConnectionPtr conn, unsigned short port) override;
    bool on_recv(BoostNet::TcpConnectionPtr conn) override;
    bool on_send(BoostNet::TcpConnectionPtr conn) override;
    void on_close(BoostNet::TcpConnectionPtr conn) override;

private:
    std::shared_ptr<RawTcpConnection> add_connection(const BoostNet::TcpConnectionPtr& conn);

    BoostNet::TcpManager tcp_manager;
    bool running;
    RawTcpServiceBase* service;
    std::mutex mutex;
    std::unordered_map<BoostNet::TcpConnectionPtr, std::shared_ptr<RawTcpConnection>> connections;
};
