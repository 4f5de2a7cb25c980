#include "tcp_recv_buffer.h"

#include <algorithm>
#include <cstring>

namespace BoostNet {

TcpRecvBuffer::TcpRecvBuffer() : capacity(0), head(0), tail(0) {}

boost::asio::mutable_buffer TcpRecvBuffer::prepare(size_t n) {
    if (head == tail) {
        head = tail = 0;
    }
    // Past the middle, a few unread bytes (often the start of the next
    // message) go to the front while that costs no more than a read and no
    // more than was consumed: a long message that follows then grows in
    // place instead of being moved when the end is reached.
    const size_t unread = tail - head;
    if (head != 0 && unread <= n && unread <= head && tail >= capacity / 2) {
        std::memmove(storage.get(), storage.get() + head, unread);
        head = 0;
        tail = unread;
    }
    if (capacity - tail < n) {
        make_room(n);
    }
    return boost::asio::mutable_buffer(storage.get() + tail, n);
}

void TcpRecvBuffer::make_room(size_t n) {
    const size_t unread = tail - head;
    // Moving is worth it while the unread bytes fill at most half the storage;
    // beyond that the storage doubles, which keeps the moves rare.
    if (unread + n <= capacity && unread <= capacity / 2) {
        std::memmove(storage.get(), storage.get() + head, unread);
    } else {
        const size_t grown = std::max(capacity * 2, 2 * n + unread);
        std::unique_ptr<char[]> larger(new char[grown]);
        if (unread != 0) {
            std::memcpy(larger.get(), storage.get() + head, unread);
        }
        storage = std::move(larger);
        capacity = grown;
    }
    head = 0;
    tail = unread;
}

void TcpRecvBuffer::commit(size_t n) { tail += n; }

size_t TcpRecvBuffer::size() const { return tail - head; }

const char* TcpRecvBuffer::c_str() const { return storage.get() + head; }

void TcpRecvBuffer::consume(size_t n) { head += std::min(n, tail - head); }

}  // namespace BoostNet
