#ifndef WEBNET_MANAGER_PRINTER_SENDER_H
#define WEBNET_MANAGER_PRINTER_SENDER_H

// The printer-send thread's delivery. Blocks go to the session of their
// connection's owner in order, unpaced or paced per controller to a budget
// of bytes per second: each step sends whole blocks until the budget is
// reached, then holds the controller back for the time those bytes take at
// that rate; blocks held back are carried over to the next pass, ahead of
// newer ones. Blocks of a controller without a session are dropped, and
// what was kept about it is forgotten. A close block ends its connection's
// statistics with a log line.
//
// Used by one thread; the clock gives nanoseconds of the monotonic raw clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "webnet_printer.h"

struct webnet_connection_t;

class PrinterSender {
public:
    using clock_t = std::function<uint64_t()>;
    using send_t = std::function<void(webnet_connection_t* session, const printer_id_t& id,
                                      const printer_block_data_t& block)>;

    static constexpr uint64_t SECOND = 1000000000;

    PrinterSender(clock_t clock, send_t send);

    // One pass over the blocks taken from the send queue; sessions are the
    // registered ones. Each stops early when running is cleared.
    void send_unpaced(printer_queue_t& taken, const std::vector<webnet_connection_t*>& sessions,
                      const std::atomic<bool>& running);
    void send_paced(printer_queue_t& taken, const std::vector<webnet_connection_t*>& sessions,
                    uint32_t budget, const std::atomic<bool>& running);
    // Blocks are held back, and how long (nanoseconds) until the first
    // controller may send again.
    bool holding() const { return !carried_.empty(); }
    uint64_t wait() const { return wait_; }

private:
    struct send_info_t {
        uint64_t next_send_time = 0;
        uint64_t sent = 0;  // bytes in the current step
    };
    struct data_info_t {
        uint64_t first_send_time = 0;
        uint64_t close_time = 0;
        uint32_t count = 0;      // data blocks
        uint32_t raw_size = 0;   // bytes before compression
        uint32_t wire_size = 0;  // bytes sent
    };

    static webnet_connection_t* find_session(const std::vector<webnet_connection_t*>& sessions,
                                             uint32_t access_key);
    // Sends blocks of one connection until the owner's step is used up or
    // the list is empty.
    void send_step(webnet_connection_t* session, const printer_id_t& id,
                   std::list<printer_block_data_t>& blocks, send_info_t& info, uint32_t budget, uint64_t now);
    void send_block(webnet_connection_t* session, const printer_id_t& id, const printer_block_data_t& block,
                    uint64_t now);
    void drop(const printer_id_t& id, std::list<printer_block_data_t>& blocks);

    clock_t clock_;
    send_t send_;
    printer_queue_t carried_;
    std::map<uint32_t, send_info_t> send_info_;  // by owner
    std::map<printer_id_t, data_info_t> data_info_;
    uint64_t wait_ = SECOND;
};

#endif
