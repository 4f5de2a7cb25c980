// Printer forwarding. A controller in control lists its printers (0xA1); the
// host opens one local listener per printer and has the platform install a
// local printer that prints to it. What local print jobs write goes to the
// controller as printer data (0xA2) through the printer queues and threads;
// what the controller sends back goes into the matching local connection.

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "connection_user_data.h"
#include "record_list.h"
#include "tcp_manager.h"
#include "time/time.h"
#include "webnet_instantiate.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

// Listeners bind the loopback interface unless an address is configured.
const char* const DEFAULT_PRINTER_ADDRESS = "127.0.0.1";

// Builds a string from a fixed-width field that need not end in a NUL: it stops at the first NUL
// or after width bytes. For a 16-byte field holding "abc" then zeros the result is "abc"; with 16
// non-NUL bytes it is all 16.
std::string field_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// The configured listen address, when it is IPv4 text, and the base port,
// when one is configured.
bool printer_listen_address(const webnet_params_t& params, std::string& address) {
    address = field_text(params.printer_ip, sizeof(params.printer_ip));
    // An empty printer_ip field falls back to the loopback default, so the address is never empty
    // when the function returns.
    if (address.empty()) {
        address = DEFAULT_PRINTER_ADDRESS;
    }
    in_addr parsed{};
    // The parsed value is thrown away; inet_pton is used only as a check, and it returns 1 only
    // for dotted IPv4 text. The result is false when the base port is zero or the text does not
    // parse, but the address has still been filled in.
    return params.printer_port != 0 && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

double seconds_between(uint64_t from, uint64_t to) {
    // Gives 0 when the start was never stamped (0) or the end is earlier. Otherwise it converts
    // nanoseconds to seconds: from 1,000,000,000 to 3,500,000,000 gives 2.5.
    return from == 0 || to < from ? 0.0 : static_cast<double>(to - from) / 1e9;
}

}  // namespace

// Each text field of the install record is cut at its first NUL by field_text, so the strings hold
// no trailing padding.
printer_params_t::printer_params_t(const printer_install_t& record)
    : index(record.index),
      text1(field_text(record.text1, sizeof(record.text1))),
      text2(field_text(record.text2, sizeof(record.text2))),
      text3(field_text(record.text3, sizeof(record.text3))),
      value(record.value),
      address(field_text(record.address, sizeof(record.address))),
      port(record.port) {}

// std::list::splice moves the nodes of every list in from onto the end of the list for the same id
// in into, or onto its front, creating that list if needed. No block is copied, and the blocks
// keep their order. from is left empty for the caller to reuse.
void splice_printer_queue(printer_queue_t& into, printer_queue_t& from, bool at_front) {
    for (auto& entry : from) {
        std::list<printer_block_data_t>& list = into[entry.first];
        list.splice(at_front ? list.begin() : list.end(), entry.second);
    }
    from.clear();
}

// ---- install -------------------------------------------------------------------

template <typename Connection>
bool WebnetManagerImpl::handle_printer_install_message(const std::shared_ptr<Connection>& connection,
                                                       av_type_t type, const unsigned char* body,
                                                       unsigned int size) {
    // A body of zero bytes passes this check. It yields no records, and an empty reply is still
    // sent.
    if (size % sizeof(printer_install_t) != 0) {
        WEBNET_LOG(ERR_LEVEL, "handle printer install message failure while size is invalid");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle printer install message begin");
    std::vector<printer_install_t> records = read_records<printer_install_t>(body, size);
    bool acquired = false;
    std::string address;
    // With a bad listen address or no base port, nothing is acquired. Every record is still
    // answered, with result 0.
    if (!records.empty() && !printer_listen_address(params_, address)) {
        WEBNET_LOG(WAR_LEVEL,
                   "handle printer install message warning while printer address or port is invalid");
    } else if (!records.empty()) {
        // The recursive mutex is held across the session lookup and the whole acquire, including
        // the platform install scripts.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        webnet_connection_t* session = session_of(connection);
        // Only a controller session whose printer channel checks out may install printers; any
        // other session gets result 0 for every record.
        if (session != nullptr && session->controller.load() &&
            session->check_connection(channel_t::PRINTER)) {
            std::vector<printer_params_t> printers;
            for (size_t j = 0; j < records.size(); ++j) {
                printer_install_t& record = records[j];
                // The host overwrites the index, address and port of each record, so the reply
                // tells the controller where each printer is listened on. The index is the
                // record's position in the body.
                record.index = static_cast<uint32_t>(j);
                record.result = 0;
                std::memset(record.address, 0, sizeof(record.address));
                // The field is zeroed first, and strncpy copies at most size-1 bytes, so the
                // address always ends in a NUL. A longer address is cut short.
                std::strncpy(record.address, address.c_str(), sizeof(record.address) - 1);
                // A port is taken for each record even when the acquire below fails, so failed
                // installs still move the counter on.
                record.port = next_printer_port();
                printers.emplace_back(record);
            }
            // The acquire succeeds or fails for the whole list, so one result covers every record.
            acquired = acquire_printers(session->access_key, printers);
        }
    }
    for (printer_install_t& record : records) {
        record.result = acquired ? 1 : 0;
    }
    encode_records(records);
    WEBNET_LOG(DBG_LEVEL, "handle printer install message end");
    // Only a failed send makes the handler return false. A refused acquire still returns true and
    // keeps the connection.
    if (!send_data(connection, type, records.data(), records_size(records), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle printer install message failure while send data failed");
        return false;
    }
    return true;
}

WEBNET_INSTANTIATE_HANDLER(handle_printer_install_message)

uint16_t WebnetManagerImpl::next_printer_port() {
    uint16_t port = 0;
    // The port is the base plus the counter, cut to 16 bits, and the loop skips 0 when the sum
    // wraps. With base 65534 the counter gives 65535, then 0, which is skipped, then 1. With base
    // 9100 the first port is 9101.
    while (port == 0) {
        ++printer_port_counter_;
        port = static_cast<uint16_t>(params_.printer_port + printer_port_counter_);
    }
    return port;
}

bool WebnetManagerImpl::acquire_printers(uint32_t access_key, std::vector<printer_params_t>& printers) {
    // With no printers there is nothing to listen on, so the acquire reports failure.
    if (printers.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        // An access key may hold only one set of printers; a second install for it is refused
        // until release_printers drops the first.
        if (printer_managers_.count(access_key) != 0) {
            WEBNET_LOG(ERR_LEVEL, "webnet manager acquire (%u) printers failure while repeated request",
                       access_key);
            return false;
        }
    }
    std::vector<unsigned short> ports;
    for (const printer_params_t& printer : printers) {
        ports.push_back(printer.port);
    }
    // One TcpManager listens on every port of this key's printers, all at the first printer's
    // address. The install handler gives every record the same address. This object is passed as
    // its handler.
    auto manager = std::make_unique<BoostNet::TcpManager>();
    if (!manager->init(this, 1, printers.front().address.c_str(), ports.data(), ports.size(), nullptr,
                       nullptr, nullptr)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager acquire (%u) printers failure while tcp manager init failed",
                   access_key);
        return false;
    }
    // If the platform install fails, the listener is stopped and nothing is stored, so a later
    // release finds nothing to undo for this key.
    if (!install_printers(printers, printer_script_, printer_second_script_)) {
        WEBNET_LOG(ERR_LEVEL,
                   "webnet manager acquire (%u) printers failure while printer script install failed",
                   access_key);
        manager->exit();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        // on_accept matches ports only against printers_, so a connection that arrives before this
        // store is refused as unknown.
        printer_managers_[access_key] = std::move(manager);
        printers_[access_key] = printers;
    }
    WEBNET_LOG(DBG_LEVEL, "webnet manager acquire (%u) printers success", access_key);
    return true;
}

// ---- release -------------------------------------------------------------------

void WebnetManagerImpl::release_printers(uint32_t access_key) {
    // Everything for the key is moved out under printer_mutex_ and torn down after the lock is
    // dropped. on_accept, on_recv and on_close take that same mutex.
    std::vector<std::unique_ptr<BoostNet::TcpManager>> managers;
    std::vector<printer_params_t> printers;
    std::list<printer_link_t> links;
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        // Relies on printer_id_t ordering by access key first, so all of this key's connections
        // sit together from {key, 0, 0}. The loop walks to the first entry with another key.
        auto first = printer_connections_.lower_bound(printer_id_t{access_key, 0, 0});
        auto last = first;
        while (last != printer_connections_.end() && last->first.access_key == access_key) {
            ++last;
        }
        // With the entries gone, later controller data for these connections is dropped as
        // expired. on_close also finds no entry, so it sends no CLOSE.
        printer_connections_.erase(first, last);
        auto link_list = printer_links_.find(access_key);
        if (link_list != printer_links_.end()) {
            // swap moves the list nodes, so the link pointers held as connection user data stay
            // valid until links.clear() below.
            links.swap(link_list->second);
            printer_links_.erase(link_list);
        }
        auto manager = printer_managers_.find(access_key);
        if (manager != printer_managers_.end()) {
            managers.push_back(std::move(manager->second));
            printer_managers_.erase(manager);
        }
        auto printer_list = printers_.find(access_key);
        if (printer_list != printers_.end()) {
            printers.swap(printer_list->second);
            printers_.erase(printer_list);
        }
    }
    if (!managers.empty()) {
        WEBNET_LOG(DBG_LEVEL, "webnet manager release (%u) printers while tcp manager exit begin",
                   access_key);
        stop_printer_managers(managers);
        WEBNET_LOG(DBG_LEVEL, "webnet manager release (%u) printers while tcp manager exit end", access_key);
    }
    // The links outlive the listener's I/O thread, which may still read them.
    links.clear();
    // The platform printers are removed only after the listeners are stopped.
    if (!printers.empty()) {
        remove_printers(printers, printer_script_);
    }
}

void WebnetManagerImpl::release_printers() {
    std::vector<std::unique_ptr<BoostNet::TcpManager>> managers;
    std::vector<printer_params_t> printers;
    std::list<printer_link_t> links;
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        // Like the per-key release, but for every access key at once. The printer lists of all
        // keys are merged into one removal.
        printer_connections_.clear();
        for (auto& entry : printer_links_) {
            // splice keeps each link at its address, which the listeners' connections still point
            // to.
            links.splice(links.end(), entry.second);
        }
        printer_links_.clear();
        for (auto& entry : printer_managers_) {
            managers.push_back(std::move(entry.second));
        }
        printer_managers_.clear();
        for (auto& entry : printers_) {
            printers.insert(printers.end(), entry.second.begin(), entry.second.end());
        }
        printers_.clear();
    }
    WEBNET_LOG(DBG_LEVEL, "webnet manager release printers while tcp manager exit begin");
    stop_printer_managers(managers);
    WEBNET_LOG(DBG_LEVEL, "webnet manager release printers while tcp manager exit end");
    links.clear();  // after the listeners' I/O threads, which may read them
    if (!printers.empty()) {
        remove_printers(printers, printer_script_);
    }
}

void WebnetManagerImpl::stop_printer_managers(std::vector<std::unique_ptr<BoostNet::TcpManager>>& managers) {
    // Each listener is exited before its manager is destroyed by clear().
    for (auto& manager : managers) {
        manager->exit();
    }
    managers.clear();
}

bool WebnetManagerImpl::restart_printers() {
    // Like an install, under the recursive mutex, which keeps the scripts.
    std::lock_guard<std::recursive_mutex> scripts_lock(mutex_);
    // A copy of printers_ is taken under printer_mutex_, so the scripts run without that lock.
    // Keys released meanwhile are still reinstalled. Install failures are ignored and the result
    // is always true. Listeners and ports stay as they are.
    std::map<uint32_t, std::vector<printer_params_t>> printers;
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        printers = printers_;
    }
    for (auto& entry : printers) {
        remove_printers(entry.second, printer_script_);
        install_printers(entry.second, printer_script_, printer_second_script_);
    }
    return true;
}

// ---- local connections -----------------------------------------------------------

bool WebnetManagerImpl::on_connect(std::shared_ptr<BoostNet::TcpConnectionBase> /*connection*/,
                                   const void* /*user*/) {
    // Outgoing connections are refused; printer forwarding only accepts them.
    return false;
}

bool WebnetManagerImpl::on_accept(std::shared_ptr<BoostNet::TcpConnectionBase> connection,
                                  unsigned short port) {
    // Finds the printer that owns the accepted port and gives the connection the next value of
    // that printer's counter as its id. The counter skips 0 on wrap, so a connection id is never
    // 0.
    printer_id_t id;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        for (auto owner = printers_.begin(); owner != printers_.end() && !found; ++owner) {
            for (printer_params_t& printer : owner->second) {
                if (printer.port == port) {
                    if (++printer.connection_counter == 0) {
                        ++printer.connection_counter;
                    }
                    id = printer_id_t{owner->first, printer.index, printer.connection_counter};
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            // std::list keeps element addresses stable, so the raw pointer stored as user data
            // stays valid until forget_printer_link or a release removes it.
            printer_link_t* link = &printer_links_[id.access_key].emplace_back(printer_link_t{id, false});
            connection->set_user_data(link);
            printer_connection_data_t& entry = printer_connections_[id];
            // Any entry left with the same id is reset, so its counters and times start from zero.
            entry = printer_connection_data_t{};
            entry.owner = id.access_key;
            entry.connection = connection;
            entry.link = link;
        }
    }
    // A refused connection never gets user data, which is how on_close recognises it.
    if (!found) {
        WEBNET_LOG(ERR_LEVEL, "unknown tcp connection establish, maybe it is from expire printer");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "printer forward connection (%u - %u) establish", id.printer_index,
               id.connection_id);
    // The OPEN block is queued before any DATA from this connection, so the controller learns the
    // id first.
    return save_printer_data(id.access_key, id.printer_index, id.connection_id, forward_t::OPEN, nullptr, 0);
}

bool WebnetManagerImpl::on_recv(std::shared_ptr<BoostNet::TcpConnectionBase> connection) {
    const auto* link = static_cast<const printer_link_t*>(connection->get_user_data());
    const unsigned long size = connection->recv_buffer_size();
    // Without a link the connection is refused (false). With nothing buffered there is nothing to
    // queue (true).
    if (link == nullptr || size == 0) {
        return link != nullptr;
    }
    const printer_id_t id = link->id;
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        auto found = printer_connections_.find(id);
        // The entry is gone once the controller has closed it or the key was released; the local
        // connection is then dropped.
        if (found == printer_connections_.end()) {
            WEBNET_LOG(ERR_LEVEL, "printer forward connection (%u - %u) can not been found", id.printer_index,
                       id.connection_id);
            return false;
        }
        found->second.recv_count += 1;
        found->second.recv_size += static_cast<uint32_t>(size);
    }
    const bool saved = save_printer_data(
        id.access_key, id.printer_index, id.connection_id, forward_t::DATA,
        reinterpret_cast<const unsigned char*>(connection->recv_buffer_data()), static_cast<uint32_t>(size));
    // save_printer_data copies the bytes into its block, so the buffer is dropped right after,
    // whether or not the save worked.
    connection->recv_buffer_drop(size);
    return saved;
}

bool WebnetManagerImpl::on_send(std::shared_ptr<BoostNet::TcpConnectionBase> /*connection*/) { return true; }

void WebnetManagerImpl::on_close(std::shared_ptr<BoostNet::TcpConnectionBase> connection) {
    auto* link = static_cast<printer_link_t*>(connection->get_user_data());
    if (link == nullptr) {
        return;  // refused at accept
    }
    // Any later callback on this connection sees no link.
    connection->set_user_data(nullptr);
    const printer_id_t id = link->id;
    {
        std::lock_guard<std::mutex> lock(printer_mutex_);
        // The flag is read before forget_printer_link destroys the link it lives in.
        const bool closed_by_controller = link->closed_by_controller;
        forget_printer_link(link);
        if (closed_by_controller) {
            // A controller-initiated close already erased the entry in forward_printer_data, and
            // no CLOSE goes back.
            return;
        }
        auto found = printer_connections_.find(id);
        if (found == printer_connections_.end()) {
            WEBNET_LOG(ERR_LEVEL, "printer forward connection (%u - %u) can not been found", id.printer_index,
                       id.connection_id);
            return;
        }
        WEBNET_LOG(
            DBG_LEVEL,
            "printer forward connection (%u - %u - %u) disconnect, printer recv: times (%u), size (%u)",
            id.access_key, id.printer_index, id.connection_id, found->second.recv_count,
            found->second.recv_size);
        printer_connections_.erase(found);
    }
    // The CLOSE block is queued after the lock is released.
    save_printer_data(id.access_key, id.printer_index, id.connection_id, forward_t::CLOSE, nullptr, 0);
}

void WebnetManagerImpl::forget_printer_link(printer_link_t* link) {
    // After a release has taken the key's links, the lookup fails. The link is then left to the
    // release's local list.
    auto owner = printer_links_.find(link->id.access_key);
    if (owner == printer_links_.end()) {
        return;
    }
    owner->second.remove_if([link](const printer_link_t& entry) { return &entry == link; });
    if (owner->second.empty()) {
        printer_links_.erase(owner);
    }
}

// ---- towards the controller ---------------------------------------------------------

bool WebnetManagerImpl::save_printer_data(uint32_t access_key, uint32_t printer_index, uint32_t connection_id,
                                          forward_t forward, const unsigned char* data, uint32_t length) {
    // A null pointer is allowed only with length 0, as for OPEN and CLOSE blocks. Key 0 is
    // rejected.
    if (access_key == 0 || (data == nullptr && length != 0)) {
        return false;
    }
    printer_queue_t block;
    printer_block_data_t& entry =
        block[printer_id_t{access_key, printer_index, connection_id}].emplace_back();
    entry.forward_type = forward;
    entry.data.assign(data, data + length);
    // raw_length equals length until the receive thread compresses the block. Blocks queued
    // straight from here are sent with compressed 0.
    entry.raw_length = length;
    if (params_.printer_enable) {
        // Batched and compressed by the printer-receive thread.
        {
            std::lock_guard<std::mutex> lock(printer_recv_mutex_);
            splice_printer_queue(printer_recv_queue_, block, false);
        }
        // The notify comes after the lock is released, so the woken thread can take the queue at
        // once.
        printer_recv_wake_.notify_one();
    } else {
        queue_printer_blocks(block);
    }
    return true;
}

void WebnetManagerImpl::queue_printer_blocks(printer_queue_t& blocks) {
    {
        std::lock_guard<std::mutex> lock(printer_send_mutex_);
        // The blocks are moved to the end of the send queue, keeping per-connection order. The
        // caller's queue is left empty.
        splice_printer_queue(printer_send_queue_, blocks, false);
    }
    printer_send_wake_.notify_one();
}

bool WebnetManagerImpl::send_printer_data(webnet_connection_t* session, uint32_t printer_index,
                                          uint32_t connection_id, forward_t forward,
                                          const unsigned char* data, uint32_t length, uint32_t raw_length) {
    if (session == nullptr || (data == nullptr && length != 0)) {
        return false;
    }
    printer_data_t record{};
    record.printer_index = printer_index;
    record.connection_id = connection_id;
    record.length = length;
    record.raw_length = raw_length;
    record.forward_type = forward;
    // Whether the data is compressed is derived from the two lengths: 4096 raw bytes sent as 1200
    // gives 1, while 4096 of 4096 gives 0.
    record.compressed = length < raw_length ? 1 : 0;
    record.encode();
    std::vector<unsigned char> message;
    // The record and the payload are passed to package_data as two parts of one PRINTER_DATA
    // message.
    package_data(message, av_type_t::PRINTER_DATA, &record, sizeof(record), data, length);
    return session->send_data(channel_t::PRINTER, message.data(), static_cast<unsigned int>(message.size()));
}

void WebnetManagerImpl::clear_printer_buffer_data() {
    {
        // Each queue is cleared under its own mutex; the two locks are never held together.
        std::lock_guard<std::mutex> lock(printer_recv_mutex_);
        printer_recv_queue_.clear();
    }
    std::lock_guard<std::mutex> lock(printer_send_mutex_);
    printer_send_queue_.clear();
}

// ---- from the controller ---------------------------------------------------------------

template <typename Connection>
bool WebnetManagerImpl::handle_printer_data_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t /*type*/, const unsigned char* body,
                                                    unsigned int size) {
    // The key stays 0 when the sender is not the controller or its printer channel does not check
    // out. The message is then ignored, and true keeps the connection.
    uint32_t access_key = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        webnet_connection_t* session = session_of(connection);
        if (session != nullptr && session->controller.load() &&
            session->check_connection(channel_t::PRINTER, connection)) {
            access_key = session->access_key;
        }
    }
    return access_key == 0 || forward_printer_data(access_key, body, size);
}

WEBNET_INSTANTIATE_HANDLER(handle_printer_data_message)

bool WebnetManagerImpl::forward_printer_data(uint32_t access_key, const unsigned char* data,
                                             unsigned int size) {
    if (size < sizeof(printer_data_t)) {
        WEBNET_LOG(ERR_LEVEL, "forward printer data failure while size is invalid");
        return false;
    }
    printer_data_t record{};
    if (!read_framed(data, size, record)) {
        WEBNET_LOG(ERR_LEVEL, "forward printer data failure while data size is invalid");
        return false;
    }
    // Only the host opens forwarded connections, so OPEN from the controller is a framing error
    // and returns false.
    if (record.forward_type == forward_t::OPEN) {
        WEBNET_LOG(ERR_LEVEL, "forward printer data failure while forward type is invalid");
        return false;
    }
    // The payload follows the fixed record. Its size comes from record.length, and compressed data
    // is expanded to raw_length.
    const unsigned char* payload = data + sizeof(record);
    unsigned int payload_size = record.length;
    std::vector<unsigned char> raw;
    if (record.compressed != 0) {
        if (!zstd_decompress_data(payload, payload_size, raw, record.raw_length)) {
            WEBNET_LOG(ERR_LEVEL, "forward printer data failure while decompress data failed");
            return false;
        }
        payload = raw.data();
        payload_size = static_cast<unsigned int>(raw.size());
    }
    const printer_id_t id{access_key, record.printer_index, record.connection_id};
    // printer_mutex_ stays held through the lookup and the close or write below.
    std::lock_guard<std::mutex> lock(printer_mutex_);
    auto found = printer_connections_.find(id);
    if (found == printer_connections_.end()) {
        WEBNET_LOG(ERR_LEVEL, "invalid or expire printer forward connection (%u - %u)", id.printer_index,
                   id.connection_id);
        // Data for an unknown or expired connection is dropped, but true keeps the controller's
        // connection. Only malformed messages return false.
        return true;
    }
    printer_connection_data_t& entry = found->second;
    if (!entry.connection) {
        WEBNET_LOG(ERR_LEVEL, "invalid printer forward connection (%u - %u - %u)", entry.owner,
                   id.printer_index, id.connection_id);
        return true;
    }
    // The entry is erased right after the close. on_close then sees closed_by_controller and
    // queues nothing.
    if (record.forward_type == forward_t::CLOSE) {
        close_printer_connection(entry, id);
        printer_connections_.erase(found);
        return true;
    }
    // The zero check is on the transmitted length, before any decompression.
    if (record.length == 0) {
        WEBNET_LOG(WAR_LEVEL, "printer forward connection (%u - %u - %u) data size is zero", entry.owner,
                   id.printer_index, id.connection_id);
        return true;
    }
    write_printer_connection(entry, id, record, payload, payload_size);
    return true;
}

void WebnetManagerImpl::close_printer_connection(printer_connection_data_t& entry, const printer_id_t& id) {
    // The cost in the log runs from the first write to now. It is 0 when nothing was ever written.
    entry.close_time = Pivrel::pivrel_ns_time();
    WEBNET_LOG(
        DBG_LEVEL,
        "printer forward connection (%u - %u - %u) disconnect, printer send: times (%u), size (%u), flow "
        "(%u), cost (%.3fs)",
        entry.owner, id.printer_index, id.connection_id, entry.send_count, entry.send_size, entry.send_flow,
        seconds_between(entry.first_write_time, entry.close_time));
    // Its close callback sends nothing back.
    entry.link->closed_by_controller = true;
    entry.connection->close();
}

void WebnetManagerImpl::write_printer_connection(printer_connection_data_t& entry, const printer_id_t& id,
                                                 const printer_data_t& record, const unsigned char* payload,
                                                 unsigned int payload_size) {
    // Stamped once, on the first write only.
    if (entry.first_write_time == 0) {
        entry.first_write_time = Pivrel::pivrel_ns_time();
    }
    entry.send_count += 1;
    // send_size counts bytes before compression and send_flow counts transmitted bytes. A
    // 4096-byte block sent as 1200 adds 4096 and 1200.
    entry.send_size += record.raw_length;
    entry.send_flow += record.length;
    // A failed fill is only logged; the entry stays, and the caller still returns true.
    if (!entry.connection->send_buffer_fill(payload, payload_size)) {
        WEBNET_LOG(ERR_LEVEL, "printer forward connection (%u - %u - %u) send failed", entry.owner,
                   id.printer_index, id.connection_id);
    }
}
