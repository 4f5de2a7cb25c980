#include "tcp_send_buffer.h"

namespace BoostNet {

TcpSendBuffer::TcpSendBuffer() : count(0), queued_bytes(0) {}

bool TcpSendBuffer::empty() const { return blocks.empty(); }

void TcpSendBuffer::commit(std::vector<char>&& block) {
    blocks.push_back(std::move(block));
    count.store(static_cast<uint32_t>(blocks.size()));
}

const std::vector<char>& TcpSendBuffer::data() const { return blocks.front(); }

void TcpSendBuffer::consume() {
    unreserve(blocks.front().size());
    blocks.pop_front();
    count.store(static_cast<uint32_t>(blocks.size()));
}

uint32_t TcpSendBuffer::size() const { return count.load(); }

bool TcpSendBuffer::reserve(uint64_t len) {
    uint64_t before = queued_bytes.fetch_add(len);
    if (before + len > max_queued_bytes) {
        queued_bytes.fetch_sub(len);
        return false;
    }
    return true;
}

void TcpSendBuffer::unreserve(uint64_t len) { queued_bytes.fetch_sub(len); }

uint64_t TcpSendBuffer::bytes() const { return queued_bytes.load(); }

}  // namespace BoostNet
