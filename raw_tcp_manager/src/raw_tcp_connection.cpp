/*
 * Frames one connection of the TCP library. Each outgoing payload is preceded by a 6-byte header
 * carrying its length, and incoming bytes are cut into frames that are handed to the service's
 * on_recv. The manager calls frame_ready without its lock, and calls on_recv only when a complete
 * frame or a bad header is waiting. Once close sets closed, both send methods refuse.
 */
#include "raw_tcp_connection.h"

#include <cstring>
#include <limits>

#include "raw_tcp_header.h"

RawTcpConnection::RawTcpConnection(RawTcpServiceBase* service_, BoostNet::TcpConnectionPtr tcp_connection_)
    : service(service_), tcp_connection(std::move(tcp_connection_)), user_data(nullptr), closed(false) {}

void RawTcpConnection::set_user_data(void* data) { user_data = data; }

void* RawTcpConnection::get_user_data() { return user_data; }

void RawTcpConnection::get_host_address(std::string& ip, unsigned short& port) {
    tcp_connection->get_host_address(ip, port);
}

void RawTcpConnection::get_peer_address(std::string& ip, unsigned short& port) {
    tcp_connection->get_peer_address(ip, port);
}

// The header and the payload are copied once, into one block of the TCP
// library, so frames sent from several threads never interleave.
bool RawTcpConnection::send_buffer_fill(const void* data, unsigned long length) {
    // The length must fit the header's 32-bit field, and null data is accepted only with zero
    // length.
    if (length > std::numeric_limits<uint32_t>::max() || (data == nullptr && length != 0) || closed.load()) {
        return false;
    }
    RawTcpHeader header(static_cast<uint32_t>(length));
    return tcp_connection->send_buffer_join(&header, RawTcpHeader::size, data, length);
}

bool RawTcpConnection::send_buffer_share(std::shared_ptr<const std::vector<unsigned char>> payload) {
    if (!payload || payload->size() > std::numeric_limits<uint32_t>::max() || closed.load()) {
        return false;
    }
    RawTcpHeader header(static_cast<uint32_t>(payload->size()));
    return tcp_connection->send_buffer_share(&header, RawTcpHeader::size, std::move(payload));
}

void RawTcpConnection::close() {
    closed.store(true);
    tcp_connection->close();
}

unsigned long RawTcpConnection::send_buffer_bytes() { return tcp_connection->send_buffer_bytes(); }

bool RawTcpConnection::read_header(const char* data, uint32_t& length) {
    RawTcpHeader header;
    // The header is copied rather than cast, because data need not be aligned for it.
    std::memcpy(&header, data, RawTcpHeader::size);
    length = header.get_length();
    // An over-long length is refused before the buffer grows towards it.
    return header.check() && length <= RawTcpHeader::max_length;
}

bool RawTcpConnection::frame_ready(BoostNet::TcpConnectionBase& conn) {
    const size_t size = conn.recv_buffer_size();
    if (size < RawTcpHeader::size) {
        return false;
    }
    uint32_t length = 0;
    // A refused header also counts as ready, so on_recv runs and closes the connection.
    return !read_header(conn.recv_buffer_data(), length) || size - RawTcpHeader::size >= length;
}

// Frames are read in place from the TCP library's buffer, whose readable
// bytes are contiguous; an incomplete frame stays there until more arrives.
bool RawTcpConnection::on_recv() {
    const char* data = tcp_connection->recv_buffer_data();
    size_t size = tcp_connection->recv_buffer_size();
    size_t offset = 0;
    // Keeps the connection alive and gives the service a shared pointer to it.
    auto self = shared_from_this();
    while (size - offset >= RawTcpHeader::size) {
        uint32_t length = 0;
        if (!read_header(data + offset, length)) {
            return false;
        }
        // Example: 20 bytes holding a frame of length 4 and then a header announcing 20 deliver
        // the first frame and reach offset 10; this check then stops the loop, with only 4 payload
        // bytes of the second frame present.
        if (size - offset - RawTcpHeader::size < length) {
            break;
        }
        if (!service->on_recv(self, data + offset + RawTcpHeader::size, length)) {
            return false;
        }
        offset += RawTcpHeader::size + length;
    }
    // Only delivered frames are dropped; the early false returns drop nothing, since the
    // connection is then to close.
    tcp_connection->recv_buffer_drop(offset);
    return true;
}
