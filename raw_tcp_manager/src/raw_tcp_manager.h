#pragma once

#include <memory>
#include <string>

#include "raw_tcp_service.h"

class RawTcpManagerImpl;

// Length-framed messages over plain TCP, on one I/O thread of its own.
// init and exit belong to the user's threads, never to a callback. on_recv
// and on_close run with the connection table's lock held and exit waits for
// the I/O thread, so never call exit while holding a lock that a callback takes.
class RawTcpManager {
public:
    RawTcpManager();
    ~RawTcpManager();
    RawTcpManager(const RawTcpManager&) = delete;
    RawTcpManager& operator=(const RawTcpManager&) = delete;

    // An empty ip starts the transport without a listener.
    bool init(RawTcpServiceBase* service, const std::string& ip, unsigned short port,
              unsigned short& bound_port);
    bool create_connection(const std::string& host, unsigned short port, const void* user);
    void exit();

private:
    std::unique_ptr<RawTcpManagerImpl> impl;
};
