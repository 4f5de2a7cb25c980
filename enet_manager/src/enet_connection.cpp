/*
 * EnetConnection wraps one ENet peer for the service. Calls made off the host thread become
 * EnetPacket entries pushed onto the shared packet list, and the host thread later hands each one
 * back to run; calls already on the host thread act at once. Once the service accepts a
 * connection, link stores it in peer->data and in the connection table, and on_close undoes both.
 * The atomic closed flag means teardown happens once, and channels are created lazily per id and
 * owned here.
 */
#include "enet_connection.h"

#include <utility>

#include "enet_channel.h"

namespace {

// Answers empty text when ENet cannot format the address; the size less one keeps the terminating
// zero in the zeroed buffer.
std::string address_text(const ENetAddress& address) {
    char text[128] = {};
    if (enet_address_get_host_ip(&address, text, sizeof(text) - 1) != 0) {
        return std::string();
    }
    return text;
}

}  // namespace

// Addresses, ports and the host's maximum packet size are copied at construction, so the getters
// never touch ENet.
EnetConnection::EnetConnection(EnetConnectionTable* connections, EnetServiceBase* service, ENetHost* host,
                               ENetPeer* peer, std::shared_ptr<EnetPacketList> packet_list)
    : connections(connections),
      service(service),
      host(host),
      peer(peer),
      packet_list(std::move(packet_list)),
      host_ip(address_text(host->address)),
      host_port(host->address.port),
      peer_ip(address_text(peer->address)),
      peer_port(peer->address.port),
      max_packet_size(host->maximumPacketSize) {}

void EnetConnection::set_user_data(void* data) { user_data = data; }

void* EnetConnection::get_user_data() { return user_data; }

// On a closed connection both outputs are left as they were.
void EnetConnection::get_host_address(std::string& ip, unsigned short& port) {
    if (!closed()) {
        ip = host_ip;
        port = host_port;
    }
}

void EnetConnection::get_peer_address(std::string& ip, unsigned short& port) {
    if (!closed()) {
        ip = peer_ip;
        port = peer_port;
    }
}

std::shared_ptr<EnetChannelBase> EnetConnection::open_channel() {
    if (closed()) {
        return nullptr;
    }
    if (packet_list->on_host_thread()) {
        return open_channel_on_host();
    }
    EnetPacket entry;
    entry.connection = shared_from_this();
    entry.command = EnetCommand::open_channel;
    entry.reply = std::make_unique<EnetChannelReply>();
    // Off the host thread the caller blocks until the host thread runs the entry and answers
    // through this future.
    auto answer = entry.reply->get_future();
    packet_list->push(std::move(entry));
    // A refused push leaves the entry to release its reply, which answers null.
    return answer.get();
}

void EnetConnection::close() {
    if (closed()) {
        return;
    }
    if (packet_list->on_host_thread()) {
        close_on_host();
        return;
    }
    // Off the host thread the close is only queued; the caller does not wait for it.
    EnetPacket entry;
    entry.connection = shared_from_this();
    entry.command = EnetCommand::close;
    packet_list->push(std::move(entry));
}

bool EnetConnection::on_connect(const void* user) {
    // The connection is linked only if the service's callback accepts it.
    return service->on_connection_connect(shared_from_this(), user) && link();
}

bool EnetConnection::on_accept(unsigned short port) {
    return service->on_connection_accept(shared_from_this(), port) && link();
}

bool EnetConnection::link() {
    // A connection the user closed from inside the callback is not kept.
    if (closed()) {
        return false;
    }
    // peer->data lets the host thread find this connection from the ENet peer, and the table keyed
    // by the raw pointer holds the owning reference.
    peer->data = this;
    if (connections) {
        (*connections)[this] = shared_from_this();
    }
    return true;
}

bool EnetConnection::on_recv(unsigned char channel_id, const void* data, unsigned long length) {
    // Channel ids at or past ENET_CHANNEL_COUNT are refused.
    if (closed() || channel_id >= ENET_CHANNEL_COUNT) {
        return false;
    }
    auto self = shared_from_this();
    std::shared_ptr<EnetChannel>& slot = channels[channel_id];
    // The first packet on an id creates that channel; if the service refuses it, it is closed and
    // the packet is dropped.
    if (!slot) {
        slot = std::make_shared<EnetChannel>(self, service, channel_id);
        if (!service->on_channel_open(self, slot)) {
            slot->close();
            return false;
        }
    }
    // A closed channel drops incoming data until it is reopened.
    if (slot->closed()) {
        return false;
    }
    return service->on_channel_recv(self, slot, data, length);
}

void EnetConnection::on_close() {
    // Only the first caller runs the teardown.
    if (closed_flag.exchange(true)) {
        return;
    }
    // Keeps this object alive to the end, since erasing from the table may drop the last other
    // owner.
    auto self = shared_from_this();
    for (auto& channel : channels) {
        if (channel) {
            channel->close();
        }
    }
    service->on_connection_close(self);
    peer->data = nullptr;
    if (connections) {
        connections->erase(this);
    }
}

void EnetConnection::mark_closed() {
    // Sets the flag without any callbacks, and unlinks the peer only if the flag was not already
    // set.
    if (!closed_flag.exchange(true)) {
        peer->data = nullptr;
    }
}

void EnetConnection::close_on_host() {
    if (closed()) {
        return;
    }
    // Unlinked before the disconnect is queued, so the host thread no longer finds this connection
    // from the peer.
    peer->data = nullptr;
    enet_peer_disconnect(peer, 0);
    on_close();
}

std::shared_ptr<EnetChannelBase> EnetConnection::open_channel_on_host() {
    if (closed()) {
        return nullptr;
    }
    // Takes the lowest free slot; null when every slot is in use or the service refuses, and a
    // refused channel stays in its slot, closed.
    for (unsigned int id = 0; id < ENET_CHANNEL_COUNT; ++id) {
        std::shared_ptr<EnetChannel>& slot = channels[id];
        if (slot) {
            continue;
        }
        slot = std::make_shared<EnetChannel>(shared_from_this(), service, static_cast<unsigned char>(id));
        if (service->on_channel_open(shared_from_this(), slot)) {
            return slot;
        }
        slot->close();
        return nullptr;
    }
    return nullptr;
}

bool EnetConnection::send(unsigned char channel_id, const void* data, unsigned long length, bool reliable) {
    // Packets over the host's maximum size are refused before any ENet packet is created.
    if (closed() || length > max_packet_size) {
        return false;
    }
    EnetPacket entry;
    // enet_packet_create copies the data, so the caller's buffer need not outlive this call.
    entry.packet = enet_packet_create(data, length, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (!entry.packet) {
        return false;
    }
    entry.connection = shared_from_this();
    entry.channel_id = channel_id;
    return packet_list->push(std::move(entry));
}

bool EnetConnection::run(EnetPacket& entry) {
    // Answers true only when a send handed its packet to ENet; close and open_channel always
    // answer false.
    switch (entry.command) {
        case EnetCommand::send:
            return send_on_host(entry);
        case EnetCommand::close:
            close_on_host();
            break;
        case EnetCommand::open_channel:
            // The waiting open_channel caller gets its channel, and the reply is released at once.
            entry.reply->set_value(open_channel_on_host());
            entry.reply.reset();
            break;
    }
    return false;
}

bool EnetConnection::send_on_host(EnetPacket& entry) {
    // A closed connection's peer slot may already serve another peer.
    if (closed() || peer->data != this) {
        return false;
    }
    // On failure the entry keeps the packet.
    if (enet_peer_send(peer, entry.channel_id, entry.packet) < 0) {
        return false;
    }
    // A successful enet_peer_send gives the packet to ENet, so the entry must stop referring to
    // it.
    entry.packet = nullptr;
    // A zero-timeout service call sends the queued packet without waiting for events.
    enet_host_service(host, nullptr, 0);
    return true;
}

bool EnetConnection::closed() const { return closed_flag; }
