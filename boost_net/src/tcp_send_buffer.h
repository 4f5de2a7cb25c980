#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace BoostNet {

// The blocks waiting to be written on one connection, in order.
// Blocks and byte counts are changed on the I/O thread; the counts are read
// from any thread. Queued bytes are reserved on the caller's thread before a
// block is handed over, so the cap also covers blocks still on their way.
class TcpSendBuffer {
public:
    // A peer that lets this much pile up is not reading; its connection is closed.
    static constexpr uint64_t max_queued_bytes = 256ull * 1024 * 1024;

    TcpSendBuffer();

    bool empty() const;
    void commit(std::vector<char>&& block);
    const std::vector<char>& data() const;
    void consume();
    uint32_t size() const;

    bool reserve(uint64_t len);
    void unreserve(uint64_t len);
    uint64_t bytes() const;

private:
    std::deque<std::vector<char>> blocks;
    std::atomic<uint32_t> count;
    std::atomic<uint64_t> queued_bytes;
};

}  // namespace BoostNet
