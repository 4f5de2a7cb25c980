/*
 * Declares EnetChannel, one channel of an ENet connection, which holds its connection weakly, its
 * service and its fixed id, and keeps its user data and closed state atomic so calls may come from
 * any thread.
 */
#ifndef ENET_MANAGER_ENET_CHANNEL_H
#define ENET_MANAGER_ENET_CHANNEL_H

#include <atomic>
#include <memory>

#include "enet_service.h"

class EnetConnection;

// One logical channel; it never keeps its connection alive.
class EnetChannel : public EnetChannelBase, public std::enable_shared_from_this<EnetChannel> {
public:
    EnetChannel(const std::shared_ptr<EnetConnection>& connection, EnetServiceBase* service,
                unsigned char channel_id);

    void set_user_data(void* data) override;
    void* get_user_data() override;
    bool send_data(const void* data, unsigned long length, bool reliable) override;
    void close() override;
    bool reopen() override;
    std::shared_ptr<EnetConnectionBase> get_connection() override;

    bool closed() const;

private:
    const std::weak_ptr<EnetConnection> connection;
    EnetServiceBase* const service;
    const unsigned char channel_id;
    // Atomic, so set and get may run on different threads without a lock.
    std::atomic<void*> user_data{nullptr};
    std::atomic<bool> closed_flag{false};
};

#endif
