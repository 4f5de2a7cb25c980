#ifndef ENET_MANAGER_TESTS_RAW_ENET_PEER_H
#define ENET_MANAGER_TESTS_RAW_ENET_PEER_H

#include <enet/enet.h>

#include <deque>
#include <string>

// A test peer written directly on libenet, driven by the thread that calls it.
class RawEnetPeer {
public:
    struct Event {
        ENetEventType type = ENET_EVENT_TYPE_NONE;
        unsigned char channel = 0;
        std::string data;
        enet_uint32 flags = 0;
    };

    // A client host; with a port, a server host on 127.0.0.1 at that port (0: any).
    RawEnetPeer();
    explicit RawEnetPeer(unsigned short listen_port);
    ~RawEnetPeer();
    RawEnetPeer(const RawEnetPeer&) = delete;
    RawEnetPeer& operator=(const RawEnetPeer&) = delete;

    bool connect(unsigned short port, int timeout_ms = 2000);
    void send(unsigned char channel, const std::string& data, bool reliable = true);
    void disconnect(int timeout_ms = 2000);
    // Next event of that type within the time; earlier events of other types stay queued.
    bool wait(ENetEventType type, Event& out, int timeout_ms = 2000);
    bool wait(ENetEventType type, int timeout_ms = 2000);
    // Services for that long and keeps what arrives.
    void pump(int ms);
    // Events not yet taken by wait.
    const std::deque<Event>& pending() const { return events; }

    unsigned short port() const;
    ENetPeer* peer() const { return remote; }

private:
    void service_once(int wait_ms);

    ENetHost* host = nullptr;
    ENetPeer* remote = nullptr;
    std::deque<Event> events;
};

#endif
