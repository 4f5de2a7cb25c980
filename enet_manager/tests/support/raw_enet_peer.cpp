#include "raw_enet_peer.h"

#include <chrono>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

ENetHost* make_host(const ENetAddress* address, size_t peers) {
    ENetHost* host = enet_host_create(address, peers, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    if (!host) {
        throw std::runtime_error("test peer: enet_host_create failed");
    }
    return host;
}

}  // namespace

RawEnetPeer::RawEnetPeer() : host(make_host(nullptr, 1)) {}

RawEnetPeer::RawEnetPeer(unsigned short listen_port) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = listen_port;
    host = make_host(&address, 8);
}

RawEnetPeer::~RawEnetPeer() { enet_host_destroy(host); }

bool RawEnetPeer::connect(unsigned short port, int timeout_ms) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    remote = enet_host_connect(host, &address, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0);
    return remote && wait(ENET_EVENT_TYPE_CONNECT, timeout_ms);
}

void RawEnetPeer::send(unsigned char channel, const std::string& data, bool reliable) {
    ENetPacket* packet =
        enet_packet_create(data.data(), data.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (enet_peer_send(remote, channel, packet) < 0) {
        enet_packet_destroy(packet);
    }
    enet_host_flush(host);
}

void RawEnetPeer::disconnect(int timeout_ms) {
    enet_peer_disconnect(remote, 0);
    wait(ENET_EVENT_TYPE_DISCONNECT, timeout_ms);
}

bool RawEnetPeer::wait(ENetEventType type, Event& out, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (auto it = events.begin(); it != events.end(); ++it) {
            if (it->type == type) {
                out = *it;
                events.erase(it);
                return true;
            }
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        service_once(5);
    }
}

bool RawEnetPeer::wait(ENetEventType type, int timeout_ms) {
    Event ignored;
    return wait(type, ignored, timeout_ms);
}

void RawEnetPeer::pump(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        service_once(1);
    }
}

void RawEnetPeer::service_once(int wait_ms) {
    ENetEvent event;
    while (enet_host_service(host, &event, wait_ms) > 0) {
        Event kept;
        kept.type = event.type;
        kept.channel = event.channelID;
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            remote = event.peer;
        }
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            kept.data.assign(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
            kept.flags = event.packet->flags;
            enet_packet_destroy(event.packet);
        }
        events.push_back(kept);
        wait_ms = 0;
    }
}

unsigned short RawEnetPeer::port() const {
    ENetAddress address{};
    enet_socket_get_address(host->socket, &address);
    return address.port;
}
