#include "enet_packet_list.h"

EnetPacket::EnetPacket(EnetPacket&& other) noexcept
    : connection(std::move(other.connection)),
      packet(other.packet),
      channel_id(other.channel_id),
      command(other.command),
      reply(std::move(other.reply)) {
    other.packet = nullptr;
}

EnetPacket& EnetPacket::operator=(EnetPacket&& other) noexcept {
    if (this != &other) {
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
        reply->set_value(nullptr);
        reply.reset();
    }
}

bool EnetPacketList::push(EnetPacket&& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open) {
        return false;
    }
    packets.push_back(std::move(entry));
    return true;
}

std::vector<EnetPacket> EnetPacketList::take() {
    std::vector<EnetPacket> taken;
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(packets);
    return taken;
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
