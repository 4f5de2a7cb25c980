#pragma once

#include <cstddef>

#include <boost/asio/streambuf.hpp>

namespace BoostNet {

// Received bytes of one connection; the readable bytes are contiguous.
class TcpRecvBuffer {
public:
    TcpRecvBuffer();

    boost::asio::streambuf::mutable_buffers_type prepare(size_t n);
    void commit(size_t n);
    size_t size() const;
    const char* c_str() const;
    void consume(size_t n);

private:
    boost::asio::streambuf buffer;
};

}  // namespace BoostNet
