#ifndef ENET_MANAGER_ENET_PACKET_LIST_H
#define ENET_MANAGER_ENET_PACKET_LIST_H

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class EnetChannelBase;
class EnetConnection;

// What a queued entry asks the host thread to do for its connection.
enum class EnetCommand { send, close, open_channel };

using EnetChannelReply = std::promise<std::shared_ptr<EnetChannelBase>>;

// One entry of a host's queue. It names its connection rather than an ENet
// peer, so the host thread can tell when the peer slot has changed hands.
// Whatever is still held when the entry dies is released: the packet is
// destroyed unsent and a waiting open_channel gets null.
struct EnetPacket {
    EnetPacket() = default;
    EnetPacket(EnetPacket&& other) noexcept;
    EnetPacket& operator=(EnetPacket&& other) noexcept;
    EnetPacket(const EnetPacket&) = delete;
    EnetPacket& operator=(const EnetPacket&) = delete;
    ~EnetPacket();

    std::shared_ptr<EnetConnection> connection;
    ENetPacket* packet = nullptr;
    unsigned char channel_id = 0;
    EnetCommand command = EnetCommand::send;
    std::unique_ptr<EnetChannelReply> reply;

private:
    void release();
};

// The queue of one host: any thread appends, only the host thread takes.
// An append wakes the host thread if it is waiting, so a packet goes out at
// once rather than when the host's wait ends; while the host thread is busy,
// appends cost no system call.
class EnetPacketList {
public:
    EnetPacketList();
    ~EnetPacketList();
    EnetPacketList(const EnetPacketList&) = delete;
    EnetPacketList& operator=(const EnetPacketList&) = delete;

    // False once the host thread has ended; the entry is then released.
    bool push(EnetPacket&& entry);
    // Host thread: waits at most timeout_ms for the socket to be readable or
    // for an append, unless something is queued already. True when the wait
    // ended for an append alone, with the socket still unread. First it
    // watches the queue for up to spin without sleeping, so an append made
    // then needs no wake.
    bool wait(ENetSocket socket, int timeout_ms, std::chrono::microseconds spin);
    // Swaps the whole queue, in queueing order, with the empty taken, so both
    // keep their capacity from pass to pass.
    void take(std::vector<EnetPacket>& taken);
    // Refuses every later push and returns what is left.
    std::vector<EnetPacket> shut();

    // The thread that may drive ENet for this host right now.
    void set_host_thread(std::thread::id id);
    bool on_host_thread() const;

private:
    mutable std::mutex mutex;
    std::vector<EnetPacket> packets;
    int wake_fd;                      // an eventfd; -1 when none could be made (the wait then runs its time)
    bool waiting = false;             // the host thread waits, or is about to, and needs a wake
    std::atomic<bool> queued{false};  // set by an append, cleared by a take; read unlocked while spinning
    bool open = true;
    std::thread::id host_thread;
};

#endif
