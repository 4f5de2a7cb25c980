#ifndef ENET_MANAGER_ENET_CONNECTION_H
#define ENET_MANAGER_ENET_CONNECTION_H

#include <enet/enet.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "enet_packet_list.h"
#include "enet_service.h"

class EnetChannel;
class EnetConnection;

// A listening host thread's accepted connections, which it keeps alive until they close.
using EnetConnectionTable = std::unordered_map<EnetConnection*, std::shared_ptr<EnetConnection>>;

// Channel ids run from 0 to 254: ENet's limit is 255 channels.
constexpr unsigned int ENET_CHANNEL_COUNT = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;

// One ENet peer of a host. The peer, the channel slots and the connection
// table belong to the host thread; other threads only queue work for it.
class EnetConnection : public EnetConnectionBase, public std::enable_shared_from_this<EnetConnection> {
public:
    // Built on the thread that drives the host; connections is null for an outgoing host.
    EnetConnection(EnetConnectionTable* connections, EnetServiceBase* service, ENetHost* host, ENetPeer* peer,
                   std::shared_ptr<EnetPacketList> packet_list);

    void set_user_data(void* data) override;
    void* get_user_data() override;
    void get_host_address(std::string& ip, unsigned short& port) override;
    void get_peer_address(std::string& ip, unsigned short& port) override;
    std::shared_ptr<EnetChannelBase> open_channel() override;
    void close() override;

    // Host-thread side, used by the manager.
    bool on_connect(const void* user);
    bool on_accept(unsigned short port);
    bool on_recv(unsigned char channel_id, const void* data, unsigned long length);
    void on_close();
    // Runs one queued entry of this connection; true when it ended with a
    // service of the host (a sent packet), so only events are left to take.
    bool run(EnetPacket& entry);
    // The host is going away: closed without callbacks.
    void mark_closed();

    // Any thread.
    bool send(unsigned char channel_id, const void* data, unsigned long length, bool reliable);
    bool closed() const;

private:
    bool link();
    void close_on_host();
    std::shared_ptr<EnetChannelBase> open_channel_on_host();
    bool send_on_host(EnetPacket& entry);

    EnetConnectionTable* const connections;
    EnetServiceBase* const service;
    ENetHost* const host;
    ENetPeer* const peer;
    const std::shared_ptr<EnetPacketList> packet_list;
    std::array<std::shared_ptr<EnetChannel>, ENET_CHANNEL_COUNT> channels;
    std::atomic<void*> user_data{nullptr};
    std::atomic<bool> closed_flag{false};

    // Fixed when the connection is made, so other threads never read ENet.
    std::string host_ip;
    unsigned short host_port = 0;
    std::string peer_ip;
    unsigned short peer_port = 0;
    const size_t max_packet_size;
};

#endif
