#ifndef ENET_MANAGER_ENET_MANAGER_H
#define ENET_MANAGER_ENET_MANAGER_H

#include <memory>
#include <string>

#include "enet_service.h"

class EnetManagerImpl;

// The ENet transport: one listening host per port and one host per outgoing
// connection, each driven by its own thread.
class EnetManager {
public:
    EnetManager();
    ~EnetManager();
    EnetManager(const EnetManager&) = delete;
    EnetManager& operator=(const EnetManager&) = delete;

    // False when already running, on bad arguments or when a host cannot start.
    bool init(EnetServiceBase* service, const char* bind_ip, unsigned short* ports, unsigned long count);
    // Blocks up to 5 s for the connect; null on failure or while stopped.
    std::shared_ptr<EnetConnectionBase> create_connection(const std::string& host, unsigned short port,
                                                          const void* user, const char* bind_ip,
                                                          unsigned short bind_port);
    void exit();

private:
    std::unique_ptr<EnetManagerImpl> impl;
};

#endif
