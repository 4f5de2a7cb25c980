/*
 * Implements a host's queue and its wake-up path. push appends under the mutex and writes the
 * eventfd only when the host thread has flagged that it waits. wait spins, then polls the ENet
 * socket and the eventfd together, and take swaps the queue out whole. EnetPacket owns its ENet
 * packet and reply promise until moved from, and releases both when destroyed.
 */
#include "enet_packet_list.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

EnetPacket::EnetPacket(EnetPacket&& other) noexcept
    : connection(std::move(other.connection)),
      packet(other.packet),
      channel_id(other.channel_id),
      command(other.command),
      reply(std::move(other.reply)) {
    // Nulled so that the source's destructor does not destroy the moved packet.
    other.packet = nullptr;
}

EnetPacket& EnetPacket::operator=(EnetPacket&& other) noexcept {
    if (this != &other) {
        // Releases what this entry already held, destroying its packet and answering its reply
        // with null.
        release();
        connection = std::move(other.connection);
        packet = other.packet;
        other.packet = nullptr;
        channel_id = other.channel_id;
        command = other.command;
        reply = std::move(other.reply);
    }
    return *this;
}

EnetPacket::~EnetPacket() { release(); }

void EnetPacket::release() {
    if (packet) {
        enet_packet_destroy(packet);
        packet = nullptr;
    }
    if (reply) {
        // Setting null before the promise is dropped keeps the waiting caller from getting a
        // broken_promise error.
        reply->set_value(nullptr);
        reply.reset();
    }
}

EnetPacketList::EnetPacketList() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EnetPacketList::~EnetPacketList() {
    if (wake_fd >= 0) {
        close(wake_fd);
    }
}

bool EnetPacketList::push(EnetPacket&& entry) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) {
            return false;
        }
        packets.push_back(std::move(entry));
        queued.store(true, std::memory_order_relaxed);
        // One wake per wait: later appends find the host thread woken.
        wake = waiting;
        waiting = false;
    }
    if (wake && wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof(one));
        (void)ignored;
    }
    return true;
}

bool EnetPacketList::wait(ENetSocket socket, int timeout_ms, std::chrono::microseconds spin) {
    if (spin.count() > 0) {
        const auto end = std::chrono::steady_clock::now() + spin;
        while (!queued.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Something is already queued, so this returns without polling and without setting
        // waiting, and no wake is written.
        if (!packets.empty()) {
            return true;
        }
        waiting = true;
    }
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Either descriptor becoming readable ends the poll; a timeout (0) or an error (-1) counts as
    // not ready.
    const bool ready = poll(fds, 2, timeout_ms) > 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting = false;
    }
    if (!ready || (fds[1].revents & POLLIN) == 0) {
        return false;
    }
    // Drained before the next wait, so no append is ever left unsignalled; a
    // wake written after the poll ended only makes that wait return at once.
    uint64_t count = 0;
    ssize_t ignored = read(wake_fd, &count, sizeof(count));
    (void)ignored;
    // When the socket is readable as well, false makes the caller service the host before it takes
    // the queue.
    return (fds[0].revents & POLLIN) == 0;
}

void EnetPacketList::take(std::vector<EnetPacket>& taken) {
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(packets);
    queued.store(false, std::memory_order_relaxed);
}

std::vector<EnetPacket> EnetPacketList::shut() {
    std::vector<EnetPacket> taken;
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
    host_thread = std::thread::id();
    taken.swap(packets);
    return taken;
}

void EnetPacketList::set_host_thread(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex);
    host_thread = id;
}

bool EnetPacketList::on_host_thread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return host_thread == std::this_thread::get_id();
}
