#ifndef ENET_MANAGER_TESTS_RAW_ENET_PEER_H
#define ENET_MANAGER_TESTS_RAW_ENET_PEER_H

#include <enet/enet.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "test_support/wait_limits.h"

// A test peer written directly on libenet. A thread of its own services the
// host all the time, as a real peer's would: acknowledgements, resends and
// pings go on while the test looks elsewhere, so the manager never drops the
// peer for silence. Limits are scaled for the build.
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

    bool connect(unsigned short port, int timeout_ms = MUST_HAPPEN_MS);
    void send(unsigned char channel, const std::string& data, bool reliable = true);
    // Disconnects gracefully from the remote peer; whether the other side confirmed it.
    bool disconnect(int timeout_ms = MUST_HAPPEN_MS);
    // Next event of that type within the time; earlier events of other types stay queued.
    bool wait(ENetEventType type, Event& out, int timeout_ms = MUST_HAPPEN_MS);
    bool wait(ENetEventType type, int timeout_ms = MUST_HAPPEN_MS);
    // Lets that long pass while the host is serviced and keeps what arrives.
    void pump(int ms);

    unsigned short port() const;

private:
    void run();
    void service_locked();

    ENetHost* host = nullptr;
    ENetPeer* remote = nullptr;
    std::deque<Event> events;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stopping{false};
    std::thread servicer;
};

#endif
