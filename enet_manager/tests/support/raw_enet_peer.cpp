/*
 * Implements a test peer on raw libenet that a background thread services without pause. Each
 * constructor creates the host first and then starts the servicer, which waits on the socket, then
 * drains host events into a queue under the mutex and notifies waiters. connect, send and
 * disconnect take the same mutex before touching the host. wait blocks until an event of the
 * requested type is queued and removes only that event. The destructor stops and joins the thread
 * before destroying the host.
 */
#include "raw_enet_peer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

ENetHost* make_host(const ENetAddress* address, size_t peers) {
    // Both kinds of host allow the protocol's maximum channel count and set 0 for both bandwidth
    // limits.
    ENetHost* host = enet_host_create(address, peers, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    if (!host) {
        throw std::runtime_error("test peer: enet_host_create failed");
    }
    return host;
}

}  // namespace

RawEnetPeer::RawEnetPeer() : host(make_host(nullptr, 1)) {
    // The thread starts only after host is set, because run reads host->socket.
    servicer = std::thread([this] { run(); });
}

RawEnetPeer::RawEnetPeer(unsigned short listen_port) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = listen_port;
    // A server host takes up to 8 peers.
    host = make_host(&address, 8);
    servicer = std::thread([this] { run(); });
}

RawEnetPeer::~RawEnetPeer() {
    stopping = true;
    // The join comes before enet_host_destroy so the servicer never touches a destroyed host.
    servicer.join();
    enet_host_destroy(host);
}

bool RawEnetPeer::connect(unsigned short port, int timeout_ms) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // remote is set under the mutex because service_locked also writes it when a CONNECT event
        // arrives.
        remote = enet_host_connect(host, &address, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0);
        if (!remote) {
            return false;
        }
    }
    // The lock is released before waiting so the servicer can queue the CONNECT event.
    return wait(ENET_EVENT_TYPE_CONNECT, timeout_ms);
}

void RawEnetPeer::send(unsigned char channel, const std::string& data, bool reliable) {
    std::lock_guard<std::mutex> lock(mutex);
    ENetPacket* packet =
        enet_packet_create(data.data(), data.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    // When there is no remote or the send fails, the packet is destroyed here, because enet did
    // not take it.
    if (!remote || enet_peer_send(remote, channel, packet) < 0) {
        enet_packet_destroy(packet);
    }
    // The flush sends now rather than at the servicer's next pass.
    enet_host_flush(host);
}

bool RawEnetPeer::disconnect(int timeout_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!remote) {
            return false;
        }
        enet_peer_disconnect(remote, 0);
        enet_host_flush(host);
    }
    return wait(ENET_EVENT_TYPE_DISCONNECT, timeout_ms);
}

bool RawEnetPeer::wait(ENetEventType type, Event& out, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
    std::unique_lock<std::mutex> lock(mutex);
    auto found = events.end();
    // On each wake the predicate rescans the whole queue, so a matching event is found even behind
    // events of other types.
    const bool arrived = changed.wait_until(lock, deadline, [&] {
        found = std::find_if(events.begin(), events.end(),
                             [&](const Event& event) { return event.type == type; });
        return found != events.end();
    });
    if (!arrived) {
        return false;
    }
    // found is still valid, because the lock has been held since the predicate set it.
    out = *found;
    events.erase(found);
    return true;
}

bool RawEnetPeer::wait(ENetEventType type, int timeout_ms) {
    Event ignored;
    return wait(type, ignored, timeout_ms);
}

void RawEnetPeer::pump(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(ms))); }

void RawEnetPeer::run() {
    const ENetSocket socket = host->socket;
    while (!stopping) {
        // Wakes for what arrives, and at least every millisecond for resends and pings.
        enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
        // The 1 ms limit bounds how long stopping takes to be noticed, and keeps servicing even
        // when nothing arrives.
        enet_socket_wait(socket, &condition, 1);
        std::lock_guard<std::mutex> lock(mutex);
        service_locked();
    }
}

void RawEnetPeer::service_locked() {
    ENetEvent event;
    // A timeout of 0 keeps the mutex from being held while blocking.
    while (enet_host_service(host, &event, 0) > 0) {
        Event kept;
        kept.type = event.type;
        kept.channel = event.channelID;
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            remote = event.peer;
        }
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            // The data is copied out before the packet is destroyed.
            kept.data.assign(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
            kept.flags = event.packet->flags;
            enet_packet_destroy(event.packet);
        }
        events.push_back(kept);
        changed.notify_all();
    }
}

unsigned short RawEnetPeer::port() const {
    ENetAddress address{};
    // The port is read from the bound socket, so a host created with port 0 reports the port it
    // actually got.
    enet_socket_get_address(host->socket, &address);
    return address.port;
}
