/*
 * Delivers taken blocks to the session whose access key matches the block's owner, calling send_
 * for each block and keeping per-connection statistics in data_info_. send_paced first puts
 * carried blocks ahead of the new ones. It then keeps a next send time per controller in
 * send_info_, and send_step spends the byte budget and pushes that time forward. Each paced pass
 * leaves in wait_ the shortest delay until a held-back controller may send, at most one second.
 */
#include "printer_sender.h"

#include <algorithm>
#include <utility>

#include "webnet_connection.h"
#include "webnet_log.h"

PrinterSender::PrinterSender(clock_t clock, send_t send) : clock_(std::move(clock)), send_(std::move(send)) {}

webnet_connection_t* PrinterSender::find_session(const std::vector<webnet_connection_t*>& sessions,
                                                 uint32_t access_key) {
    // Linear search; null entries are skipped and the first match wins.
    for (webnet_connection_t* session : sessions) {
        if (session != nullptr && session->access_key == access_key) {
            return session;
        }
    }
    return nullptr;
}

void PrinterSender::send_unpaced(printer_queue_t& taken, const std::vector<webnet_connection_t*>& sessions,
                                 const std::atomic<bool>& running) {
    for (auto& entry : taken) {
        if (!running) {
            return;
        }
        webnet_connection_t* session = find_session(sessions, entry.first.access_key);
        if (session == nullptr) {
            // Without a session, the connection's blocks are discarded and what was kept about its
            // owner is forgotten.
            drop(entry.first, entry.second);
            continue;
        }
        const uint64_t now = clock_();
        for (const printer_block_data_t& block : entry.second) {
            send_block(session, entry.first, block, now);
        }
    }
}

void PrinterSender::send_paced(printer_queue_t& taken, const std::vector<webnet_connection_t*>& sessions,
                               uint32_t budget, const std::atomic<bool>& running) {
    // Reset every pass; only shorter delays found below lower it.
    wait_ = SECOND;
    splice_printer_queue(taken, carried_, true);
    for (auto& entry : taken) {
        if (!running) {
            break;
        }
        const uint64_t now = clock_();
        webnet_connection_t* session = find_session(sessions, entry.first.access_key);
        if (session == nullptr) {
            drop(entry.first, entry.second);
            continue;
        }
        send_info_t& info = send_info_[entry.first.access_key];
        // Example: next_send_time 2 s and now 3.5 s gives 3.5 >= 3, so pacing restarts at now with
        // nothing sent, instead of bursting out 1.5 s of backlog.
        if (now >= info.next_send_time + SECOND) {
            // An idle controller gets at most one second of catch-up.
            info.next_send_time = now;
            info.sent = 0;
        }
        // Not yet allowed: the blocks stay in taken and are carried over below.
        if (now < info.next_send_time) {
            wait_ = std::min(wait_, info.next_send_time - now);
            continue;
        }
        send_step(session, entry.first, entry.second, info, budget, now);
    }
    // Blocks still unsent, whether held back or left over from a step, go to carried_ for the next
    // pass, and holding() then reports true.
    for (auto& entry : taken) {
        if (!entry.second.empty()) {
            carried_[entry.first].swap(entry.second);
        }
    }
    taken.clear();
}

void PrinterSender::send_step(webnet_connection_t* session, const printer_id_t& id,
                              std::list<printer_block_data_t>& blocks, send_info_t& info, uint32_t budget,
                              uint64_t now) {
    // Whole blocks are sent while the step is below budget, so the last one may overshoot it. When
    // the list runs out first, info.sent keeps its count and the next pass continues the same
    // step.
    while (info.sent < budget) {
        if (blocks.empty()) {
            return;  // the step goes on with the owner's next connection
        }
        send_block(session, id, blocks.front(), now);
        info.sent += blocks.front().data.size();
        blocks.pop_front();
    }
    // Example: with a budget of 1,000,000 bytes/s, blocks of 600,000 and 500,000 bytes are both
    // sent; sent is 1,100,000, and the next send time moves 1,100,000 * 1e9 / 1,000,000 ns = 1.1 s
    // later.
    info.next_send_time += info.sent * SECOND / budget;
    info.sent = 0;
    if (info.next_send_time > now) {
        wait_ = std::min(wait_, info.next_send_time - now);
    }
}

void PrinterSender::send_block(webnet_connection_t* session, const printer_id_t& id,
                               const printer_block_data_t& block, uint64_t now) {
    // The block goes out before the statistics are updated.
    send_(session, id, block);
    data_info_t& info = data_info_[id];
    // The first block of a connection starts its timing.
    if (info.first_send_time == 0) {
        info.first_send_time = now;
    }
    // A close block logs the connection's totals and erases them, so a reused id starts with fresh
    // statistics.
    if (block.forward_type == forward_t::CLOSE) {
        info.close_time = now;
        WEBNET_LOG(
            DBG_LEVEL,
            "printer forward connection (%u - %u - %u) disconnect, printer recv: times (%u), size (%u), "
            "flow (%u), cost (%.3fs)",
            id.access_key, id.printer_index, id.connection_id, info.count, info.raw_size, info.wire_size,
            static_cast<double>(info.close_time - info.first_send_time) / 1e9);
        data_info_.erase(id);
    } else if (block.forward_type == forward_t::DATA) {
        // Only data blocks add to the counts; open blocks are sent but not counted.
        info.count += 1;
        info.raw_size += block.raw_length;
        info.wire_size += static_cast<uint32_t>(block.data.size());
    }
}

void PrinterSender::drop(const printer_id_t& id, std::list<printer_block_data_t>& blocks) {
    blocks.clear();
    data_info_.erase(id);
    // Pacing is forgotten for the whole controller, keyed by access key, not only for this
    // connection.
    send_info_.erase(id.access_key);
}
