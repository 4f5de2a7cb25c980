// The printer data threads between the printer listeners and the
// controllers: the printer-receive thread batches and compresses what the
// listeners queue (only with printer forwarding on), the printer-send thread
// hands the blocks to the owners' sessions, paced when a budget is set.
// Neither takes the recursive or the printer mutex: sessions come from the
// registry's lock-free snapshot, and sends only queue on the transports.

#include <chrono>
#include <mutex>

#include "printer_batcher.h"
#include "printer_sender.h"
#include "time/time.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

void WebnetManagerImpl::handle_printer_recv_data_thread() {
    WEBNET_LOG(DBG_LEVEL, "handle printer recv data thread begin");
    PrinterBatcher batcher(&Pivrel::pivrel_ns_time);
    printer_batch_settings_t settings;
    settings.bytes = params_.printer_batch_bytes;
    settings.time = params_.printer_batch_time;
    settings.level = params_.zstd_level;
    while (running_) {
        printer_queue_t taken;
        {
            std::unique_lock<std::mutex> lock(printer_recv_mutex_);
            auto ready = [this] { return !running_ || !printer_recv_queue_.empty(); };
            if (batcher.idle()) {
                printer_recv_wake_.wait(lock, ready);
            } else {
                // Pending batches are looked at four times per batch time.
                printer_recv_wake_.wait_for(lock, std::chrono::nanoseconds(settings.time >> 2), ready);
            }
            taken.swap(printer_recv_queue_);
        }
        if (!running_) {
            break;
        }
        batcher.add(taken, settings, running_);
        batcher.age(settings, running_);
        printer_queue_t output = batcher.take_output();
        if (!output.empty()) {
            queue_printer_blocks(output);
        }
    }
    WEBNET_LOG(DBG_LEVEL, "handle printer recv data thread end");
}

void WebnetManagerImpl::handle_printer_send_data_thread() {
    WEBNET_LOG(DBG_LEVEL, "handle printer send data thread begin");
    PrinterSender sender(&Pivrel::pivrel_ns_time, [this](webnet_connection_t* session, const printer_id_t& id,
                                                         const printer_block_data_t& block) {
        send_printer_data(session, id.printer_index, id.connection_id, block.forward_type, block.data.data(),
                          static_cast<uint32_t>(block.data.size()), block.raw_length);
    });
    const uint32_t budget = params_.printer_send_budget;
    while (running_) {
        printer_queue_t taken;
        {
            std::unique_lock<std::mutex> lock(printer_send_mutex_);
            auto ready = [this] { return !running_ || !printer_send_queue_.empty(); };
            if (sender.holding()) {
                printer_send_wake_.wait_for(lock, std::chrono::nanoseconds(sender.wait()), ready);
            } else {
                printer_send_wake_.wait(lock, ready);
            }
            taken.swap(printer_send_queue_);
        }
        if (!running_) {
            break;
        }
        std::vector<webnet_connection_t*> sessions;
        get_fast_webnet_connection(sessions);
        if (budget == 0) {
            sender.send_unpaced(taken, sessions, running_);
        } else {
            sender.send_paced(taken, sessions, budget, running_);
        }
    }
    WEBNET_LOG(DBG_LEVEL, "handle printer send data thread end");
}
