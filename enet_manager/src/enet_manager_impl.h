/*
 * Declares the state that the manager shares with its host threads. Each thread's loop checks the
 * running flag to know when to end, and every thread gets the same service. exit waits for the
 * count of live threads to reach zero before it deinitializes ENet.
 */
#ifndef ENET_MANAGER_ENET_MANAGER_IMPL_H
#define ENET_MANAGER_ENET_MANAGER_IMPL_H

#include <enet/enet.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "enet_service.h"

class EnetConnection;
class EnetPacketList;

class EnetManagerImpl {
public:
    EnetManagerImpl() = default;
    ~EnetManagerImpl();
    EnetManagerImpl(const EnetManagerImpl&) = delete;
    EnetManagerImpl& operator=(const EnetManagerImpl&) = delete;

    bool init(EnetServiceBase* service, const char* bind_ip, unsigned short* ports, unsigned long count);
    std::shared_ptr<EnetConnectionBase> create_connection(const std::string& host, unsigned short port,
                                                          const void* user, const char* bind_ip,
                                                          unsigned short bind_port);
    void exit();

private:
    bool start_listening(const ENetAddress& address, unsigned short port);
    bool start_host_thread(ENetHost* host, const std::shared_ptr<EnetPacketList>& list,
                           const std::shared_ptr<EnetConnection>& connection);
    // The host thread; connection is null for a listening host.
    void handle_event(ENetHost* host, std::shared_ptr<EnetPacketList> list,
                      std::shared_ptr<EnetConnection> connection, EnetServiceBase* service);

    std::atomic<bool> running{false};
    EnetServiceBase* service = nullptr;
    // Raised before a thread is spawned. Lowered again if spawning throws, and otherwise as the
    // thread's very last step.
    std::atomic<std::uint32_t> thread_count{0};
};

#endif
