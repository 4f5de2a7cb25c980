/*
 * Holds received bytes in a string: append adds to the end and readers take from the front. Copy,
 * move and drop refuse a length larger than what is held and leave the buffer as it was. Sent
 * bytes are only counted, and sends fail once the connection is closed.
 */
#include "support/memory_tcp_connection.h"

#include <cstring>

void MemoryTcpConnection::append(const void* data, unsigned long length) {
    recv_.append(static_cast<const char*>(data), length);
}

void MemoryTcpConnection::get_host_address(std::string& address, unsigned short& port) {
    address = "127.0.0.1";
    port = 1;
}

void MemoryTcpConnection::get_peer_address(std::string& address, unsigned short& port) {
    address = "127.0.0.1";
    port = 2;
}

bool MemoryTcpConnection::recv_buffer_copy(void* dst, unsigned long len) {
    if (len > recv_.size()) {
        return false;
    }
    std::memcpy(dst, recv_.data(), len);
    return true;
}

bool MemoryTcpConnection::recv_buffer_move(void* dst, unsigned long len) {
    // Drops only after the copy succeeds, so a refused move leaves the buffer intact.
    return recv_buffer_copy(dst, len) && recv_buffer_drop(len);
}

bool MemoryTcpConnection::recv_buffer_drop(unsigned long len) {
    if (len > recv_.size()) {
        return false;
    }
    recv_.erase(0, len);
    return true;
}

bool MemoryTcpConnection::send_buffer_fill(const void* data, unsigned long len) {
    // A null pointer is accepted only with length zero. After close(), every fill fails.
    if (closed || (data == nullptr && len != 0)) {
        return false;
    }
    sent_bytes += len;
    return true;
}

bool MemoryTcpConnection::send_buffer_join(const void* head, unsigned long head_len, const void* body,
                                           unsigned long body_len) {
    // If the body fails, the head has already been counted in sent_bytes.
    return send_buffer_fill(head, head_len) && send_buffer_fill(body, body_len);
}

bool MemoryTcpConnection::send_buffer_share(const void* head, unsigned long head_len,
                                            std::shared_ptr<const std::vector<unsigned char>> body) {
    // A null body is refused before anything is counted.
    return body && send_buffer_join(head, head_len, body->data(), body->size());
}
