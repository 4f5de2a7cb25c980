#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>

namespace BoostNet {

// Received bytes of one connection; the readable bytes are contiguous.
// A read fills the region that prepare gives; commit then makes its bytes
// readable, all at once or piece by piece. consume never moves bytes, so
// bytes prepared and not yet committed stay where the read put them.
class TcpRecvBuffer {
public:
    TcpRecvBuffer();

    boost::asio::mutable_buffer prepare(size_t n);
    void commit(size_t n);
    size_t size() const;
    const char* c_str() const;
    void consume(size_t n);

private:
    // Room for at least two reads, so unread bytes are moved to the front
    // at most once every few reads.
    void make_room(size_t n);

    std::unique_ptr<char[]> storage;
    size_t capacity;
    size_t head;  // first unread byte
    size_t tail;  // end of the readable bytes
};

}  // namespace BoostNet
