#ifndef WEBNET_MANAGER_PRINTER_BATCHER_H
#define WEBNET_MANAGER_PRINTER_BATCHER_H

// The printer-receive thread's batching. The data of each local printer
// connection is gathered and passed on, compressed when that makes it
// smaller, once the batch holds enough bytes or is old enough; an open or
// close block passes the pending data on first and then goes on itself, so
// data never overtakes it. A connection idle for a batch time is forgotten.
//
// Used by one thread; the clock gives nanoseconds of the monotonic raw clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "webnet_printer.h"

struct printer_batch_settings_t {
    uint32_t bytes = 0;  // a batch holding this many bytes is passed on
    uint32_t time = 0;   // nanoseconds; so is one this old
    int level = 0;       // zstd compression level
};

class PrinterBatcher {
public:
    using clock_t = std::function<uint64_t()>;

    explicit PrinterBatcher(clock_t clock);

    // Gathers the blocks taken from the raw queue, connection by connection,
    // while running holds.
    void add(printer_queue_t& taken, const printer_batch_settings_t& settings,
             const std::atomic<bool>& running);
    // Passes on the batches whose time has run out and forgets connections
    // that have had nothing pending for a batch time.
    void age(const printer_batch_settings_t& settings, const std::atomic<bool>& running);
    // No connection is remembered: nothing can become due by waiting.
    bool idle() const { return batches_.empty(); }
    // The blocks passed on since the last call.
    printer_queue_t take_output();

private:
    struct batch_t {
        uint64_t start = 0;  // 0: not started
        std::vector<unsigned char> pending;
    };

    void add_block(const printer_id_t& id, batch_t& batch, printer_block_data_t& block, uint64_t now,
                   const printer_batch_settings_t& settings);
    void pass_on(const printer_id_t& id, batch_t& batch, uint64_t now, int level);

    clock_t clock_;
    std::map<printer_id_t, batch_t> batches_;
    printer_queue_t output_;
};

#endif
