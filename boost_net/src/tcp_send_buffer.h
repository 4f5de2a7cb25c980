#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace BoostNet {

// Bytes several connections send unchanged; never modified once shared.
using SharedBytes = std::shared_ptr<const std::vector<unsigned char>>;

// One block of the send queue: the bytes copied from the caller, then, when
// set, a shared payload written right after them without being copied.
struct TcpSendBlock {
    std::vector<char> bytes;
    SharedBytes shared;

    uint64_t size() const { return bytes.size() + (shared ? shared->size() : 0); }
};

// The unwritten bytes at the front of the queue, as pieces for one gather write.
struct TcpSendGather {
    static constexpr size_t max_buffers = 32;

    const boost::asio::const_buffer* begin() const { return buffers.data(); }
    const boost::asio::const_buffer* end() const { return buffers.data() + count; }

    std::array<boost::asio::const_buffer, max_buffers> buffers;
    size_t count = 0;
};

// The blocks waiting to be written on one connection, in order.
//
// Callers on any thread fill a block (in storage reused from written blocks)
// and hand it over; the I/O thread takes every handed-over block at once
// and queues it. Queue and counts are changed on the I/O thread; the counts
// are read from any thread. Queued bytes are reserved on the caller's thread
// before a block is handed over, so the cap also covers blocks on their way.
class TcpSendBuffer {
public:
    // A peer that lets this much pile up is not reading; its connection is closed.
    static constexpr uint64_t max_queued_bytes = 256ull * 1024 * 1024;
    // Written blocks kept for reuse: at most this many (as many as one
    // gather write can finish), holding at most this much storage together.
    static constexpr size_t max_spare_blocks = TcpSendGather::max_buffers;
    static constexpr size_t max_spare_bytes = 16u * 1024 * 1024;

    enum class handover_t {
        refused,  // the connection's manager has ended
        queued,   // the I/O thread is already due to take it
        first,    // the caller has the I/O thread take the hand-over list
    };

    TcpSendBuffer();

    // I/O thread.
    bool empty() const;
    void commit(TcpSendBlock&& block);
    // The unwritten bytes of the first blocks, in order.
    TcpSendGather gather() const;
    // Drops len written bytes; blocks written in full are recycled.
    void consume(size_t len);
    uint32_t size() const;
    std::vector<TcpSendBlock> take_handed();
    void recycle(std::vector<char>&& storage);

    // Any thread.
    bool reserve(uint64_t len);
    void unreserve(uint64_t len);
    uint64_t bytes() const;
    // Empty storage for the next block, with the capacity of a written one when kept.
    std::vector<char> spare();
    handover_t hand_over(TcpSendBlock&& block);
    // Refuses every later hand-over; the blocks still handed over are dropped.
    void shut();

private:
    std::deque<TcpSendBlock> blocks;
    size_t front_written;  // bytes of the first block already written
    std::atomic<uint32_t> count;
    std::atomic<uint64_t> queued_bytes;

    std::mutex mutex;  // guards what follows
    std::vector<TcpSendBlock> handed;
    std::vector<std::vector<char>> spares;
    size_t spare_bytes;
    bool take_due;
    bool open;
};

}  // namespace BoostNet
