/*
 * Declares an in-memory connection for the TCP library's interface. A test feeds bytes with
 * append, and sending only adds to sent_bytes; host and peer addresses are fixed.
 */
#ifndef FUZZ_SUPPORT_MEMORY_TCP_CONNECTION_H
#define FUZZ_SUPPORT_MEMORY_TCP_CONNECTION_H

// A TCP connection of the TCP library held in memory: what a test appends
// to its receive buffer is what its reader sees; what is sent is counted.

#include <string>

#include "tcp_service.h"

class MemoryTcpConnection : public BoostNet::TcpConnectionBase {
public:
    void append(const void* data, unsigned long length);

    void get_host_address(std::string& address, unsigned short& port) override;
    void get_peer_address(std::string& address, unsigned short& port) override;
    // Always reports zero bytes waiting to send, since nothing is queued.
    uint32_t send_buffer_size() override { return 0; }
    const char* recv_buffer_data() override { return recv_.data(); }
    unsigned long recv_buffer_size() override { return recv_.size(); }
    bool recv_buffer_copy(void* dst, unsigned long len) override;
    bool recv_buffer_move(void* dst, unsigned long len) override;
    bool recv_buffer_drop(unsigned long len) override;
    // The water mark is ignored, and reads see whatever has been appended.
    void recv_buffer_water_mark(unsigned long) override {}
    bool send_buffer_fill(const void* data, unsigned long len) override;
    void close() override { closed = true; }
    unsigned long send_buffer_bytes() override { return sent_bytes; }
    bool send_buffer_join(const void* head, unsigned long head_len, const void* body,
                          unsigned long body_len) override;
    bool send_buffer_share(const void* head, unsigned long head_len,
                           std::shared_ptr<const std::vector<unsigned char>> body) override;

    // Set by close(). Once true, every send_buffer_fill fails.
    bool closed = false;
    // Grows by each accepted send length and is what send_buffer_bytes() reports.
    unsigned long sent_bytes = 0;

private:
    std::string recv_;
};

#endif
