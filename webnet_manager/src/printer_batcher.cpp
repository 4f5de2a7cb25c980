/*
 * Keeps one batch per printer connection, keyed by its id. add routes each taken block through
 * add_block: data bytes gather in the batch's pending buffer, and pass_on runs once size or age is
 * reached. age is called separately to flush batches whose time is up and to forget idle ones.
 * pass_on compresses the pending bytes into one output block that records the raw length, and
 * take_output hands every output block to the caller.
 */
#include "printer_batcher.h"

#include <utility>

PrinterBatcher::PrinterBatcher(clock_t clock) : clock_(std::move(clock)) {}

void PrinterBatcher::add(printer_queue_t& taken, const printer_batch_settings_t& settings,
                         const std::atomic<bool>& running) {
    for (auto& entry : taken) {
        if (!running) {
            return;
        }
        const uint64_t now = clock_();
        batch_t& batch = batches_[entry.first];
        // A start of 0 marks a new batch, so the time limit counts from the first block seen.
        if (batch.start == 0) {
            batch.start = now;
        }
        for (printer_block_data_t& block : entry.second) {
            add_block(entry.first, batch, block, now, settings);
        }
    }
}

void PrinterBatcher::add_block(const printer_id_t& id, batch_t& batch, printer_block_data_t& block,
                               uint64_t now, const printer_batch_settings_t& settings) {
    if (block.forward_type == forward_t::DATA) {
        if (batch.pending.empty()) {
            // Swapping avoids a copy when nothing is pending; the block's own data is left empty,
            // because data blocks are not forwarded themselves.
            batch.pending.swap(block.data);
        } else {
            batch.pending.insert(batch.pending.end(), block.data.begin(), block.data.end());
        }
        if (!batch.pending.empty() &&
            (batch.pending.size() >= settings.bytes || now >= batch.start + settings.time)) {
            pass_on(id, batch, now, settings.level);
        }
        return;
    }
    // An open or close block first pushes out pending data, so that data stays ahead of the block
    // in output_.
    if (!batch.pending.empty()) {
        pass_on(id, batch, now, settings.level);
    }
    output_[id].push_back(std::move(block));
    // The next batch's age counts from this block.
    batch.start = now;
}

void PrinterBatcher::age(const printer_batch_settings_t& settings, const std::atomic<bool>& running) {
    for (auto it = batches_.begin(); it != batches_.end() && running;) {
        const uint64_t now = clock_();
        batch_t& batch = it->second;
        // Example: with time 10 ms, a batch started at 5 ms is still young at 12 ms and becomes
        // due at 15 ms.
        if (now < batch.start + settings.time) {
            ++it;
        } else if (batch.pending.empty()) {
            // erase returns the next iterator. An empty, expired batch is forgotten, and idle()
            // becomes true once none remain.
            it = batches_.erase(it);
        } else {
            pass_on(it->first, batch, now, settings.level);
            ++it;
        }
    }
}

void PrinterBatcher::pass_on(const printer_id_t& id, batch_t& batch, uint64_t now, int level) {
    printer_block_data_t block;
    // raw_length is the size before compression. When compressing would not shrink the data,
    // zstd_compress_data moves it across as it is, so data size then equals raw_length.
    block.raw_length = static_cast<uint32_t>(batch.pending.size());
    zstd_compress_data(batch.pending, block.data, level);
    output_[id].push_back(std::move(block));
    batch.pending.clear();
    batch.start = now;
}

printer_queue_t PrinterBatcher::take_output() {
    printer_queue_t output;
    // The swap hands over everything and leaves output_ empty for the next round.
    output.swap(output_);
    return output;
}
