#pragma once

#include <memory>
#include <string>

#include "tcp_service.h"

namespace BoostNet {

class TcpManagerImpl;

// TCP and TLS listeners and outgoing connections on a pool of I/O threads.
// init, stop and exit belong to the owner's thread; never call them from a
// callback of the same manager.
class TcpManager {
public:
    TcpManager();
    ~TcpManager();
    TcpManager(const TcpManager&) = delete;
    TcpManager& operator=(const TcpManager&) = delete;

    bool init(TcpServiceBase* service, unsigned long io_threads, const char* bind_ip, unsigned short* ports,
              unsigned long port_count, const Certificate* server, const Certificate* client,
              unsigned short* bound_ports);
    bool create_connection(const std::string& host, unsigned short port, bool sync, const void* user,
                           const char* bind_ip, unsigned short bind_port);
    bool create_connection(const std::string& host, const std::string& service, bool sync, const void* user,
                           const char* bind_ip, unsigned short bind_port);
    void stop();
    void exit();

private:
    std::unique_ptr<TcpManagerImpl> impl;
};

}  // namespace BoostNet
