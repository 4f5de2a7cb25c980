#include "tcp_recv_buffer.h"

#include <limits>

namespace BoostNet {

TcpRecvBuffer::TcpRecvBuffer() : buffer(std::numeric_limits<size_t>::max()) {}

boost::asio::streambuf::mutable_buffers_type TcpRecvBuffer::prepare(size_t n) { return buffer.prepare(n); }

void TcpRecvBuffer::commit(size_t n) { buffer.commit(n); }

size_t TcpRecvBuffer::size() const { return buffer.size(); }

const char* TcpRecvBuffer::c_str() const { return static_cast<const char*>(buffer.data().data()); }

void TcpRecvBuffer::consume(size_t n) { buffer.consume(n); }

}  // namespace BoostNet
