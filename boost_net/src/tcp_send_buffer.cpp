/*
 * Holds one connection's send queue. Callers on any thread reserve bytes against the cap, take
 * spare storage, fill a block and hand it over under the mutex. The I/O thread takes the handed
 * blocks, commits them to the deque, gathers at most 32 pieces for one write and consumes what was
 * written, recycling the storage. The atomic counts let other threads read the queue's state
 * without the lock; shut ends the hand-overs and releases their reservations.
 */
#include "tcp_send_buffer.h"

#include <algorithm>

namespace BoostNet {

TcpSendBuffer::TcpSendBuffer()
    : front_written(0), count(0), queued_bytes(0), spare_bytes(0), take_due(false), open(true) {}

bool TcpSendBuffer::empty() const { return blocks.empty(); }

void TcpSendBuffer::commit(TcpSendBlock&& block) {
    blocks.push_back(std::move(block));
    // Mirrors the deque's size, so size() can be read from any thread without touching the deque.
    count.store(static_cast<uint32_t>(blocks.size()));
}

TcpSendGather TcpSendBuffer::gather() const {
    TcpSendGather gather;
    // Only the first block can be partly written. With 10 copied and 20 shared bytes and
    // front_written 15, the copied piece is skipped and the shared piece starts at offset 5 with
    // 15 bytes.
    size_t skip = front_written;
    auto add = [&](const void* data, size_t len) {
        const size_t skipped = std::min(skip, len);
        skip -= skipped;
        // Empty pieces are left out. When the shared piece no longer fits, it waits for the next
        // gather.
        if (len > skipped && gather.count < TcpSendGather::max_buffers) {
            gather.buffers[gather.count++] =
                boost::asio::const_buffer(static_cast<const char*>(data) + skipped, len - skipped);
        }
    };
    for (auto it = blocks.begin(); it != blocks.end() && gather.count < TcpSendGather::max_buffers; ++it) {
        add(it->bytes.data(), it->bytes.size());
        if (it->shared) {
            add(it->shared->data(), it->shared->size());
        }
    }
    return gather;
}

void TcpSendBuffer::consume(size_t len) {
    while (len > 0 && !blocks.empty()) {
        TcpSendBlock& front = blocks.front();
        const uint64_t size = front.size();
        // A write that ends exactly at the block's end falls through and pops it: size 100,
        // front_written 40, len 60 leaves len at 0.
        if (front_written + len < size) {
            front_written += len;
            return;
        }
        len -= static_cast<size_t>(size - front_written);
        front_written = 0;
        // Releases the block's full size, as shut does for blocks that are never queued.
        unreserve(size);
        // Moves the storage out before pop_front destroys the block.
        recycle(std::move(front.bytes));
        blocks.pop_front();
        count.store(static_cast<uint32_t>(blocks.size()));
    }
}

uint32_t TcpSendBuffer::size() const { return count.load(); }

std::vector<TcpSendBlock> TcpSendBuffer::take_handed() {
    std::vector<TcpSendBlock> taken;
    std::lock_guard<std::mutex> lock(mutex);
    // After this, the next hand_over again reports first.
    taken.swap(handed);
    take_due = false;
    return taken;
}

void TcpSendBuffer::recycle(std::vector<char>&& storage) {
    if (storage.capacity() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Storage over either limit is freed when this returns.
    if (spares.size() < max_spare_blocks && spare_bytes + storage.capacity() <= max_spare_bytes) {
        spare_bytes += storage.capacity();
        spares.push_back(std::move(storage));
    }
}

bool TcpSendBuffer::reserve(uint64_t len) {
    // Adding first and undoing on overflow makes the check and the addition one atomic step: with
    // 250 MiB queued, 10 MiB more is refused.
    uint64_t before = queued_bytes.fetch_add(len);
    if (before + len > max_queued_bytes) {
        queued_bytes.fetch_sub(len);
        return false;
    }
    return true;
}

void TcpSendBuffer::unreserve(uint64_t len) { queued_bytes.fetch_sub(len); }

uint64_t TcpSendBuffer::bytes() const { return queued_bytes.load(); }

std::vector<char> TcpSendBuffer::spare() {
    std::vector<char> storage;
    std::lock_guard<std::mutex> lock(mutex);
    if (!spares.empty()) {
        storage.swap(spares.back());
        spares.pop_back();
        spare_bytes -= storage.capacity();
    }
    // clear keeps the capacity and drops the contents.
    storage.clear();
    return storage;
}

TcpSendBuffer::handover_t TcpSendBuffer::hand_over(TcpSendBlock&& block) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open) {
        return handover_t::refused;
    }
    handed.push_back(std::move(block));
    if (take_due) {
        return handover_t::queued;
    }
    // Only the first hand-over after a take returns first, so one take is scheduled for each
    // batch.
    take_due = true;
    return handover_t::first;
}

void TcpSendBuffer::shut() {
    // Declared before the lock, so the dropped blocks are freed after the mutex is released.
    std::vector<TcpSendBlock> dropped;
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
    dropped.swap(handed);
    for (const TcpSendBlock& block : dropped) {
        unreserve(block.size());
    }
}

}  // namespace BoostNet
