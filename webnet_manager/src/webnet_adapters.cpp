// The transports' connection callbacks, the dispatch of session messages by
// type, the reply path and the close path.
//
// Every accepted WebSocket or raw-TCP connection and every opened ENet channel
// carries one webnet_connection_data_t as its user data, from accept until its
// close path. ENet packets and ENet closes run on the UDP-receive thread in
// arrival order, so a channel's data is freed only behind its queued packets.

#include <cstring>
#include <thread>

#include "connection_user_data.h"
#include "time/time.h"
#include "webnet_instantiate.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

// Indexed by the value of channel_t, so the entries must follow the enum's order.
const char* const CHANNEL_NAMES[CHANNEL_COUNT] = {"audio",     "video",   "control",
                                                  "clipboard", "printer", "main"};

// data must not be null, and callers check this. The state is null until a session is attached,
// and then nothing is counted.
void count_recv(webnet_connection_data_t* data, size_t size) {
    if (webnet_state_t* state = data->state.load()) {
        state->recv_bytes.fetch_add(size);
    }
}

void count_send(webnet_connection_data_t* data, size_t size) {
    // data may be null here, because send_data can run for a connection whose data was already
    // removed.
    if (data != nullptr) {
        if (webnet_state_t* state = data->state.load()) {
            state->send_bytes.fetch_add(size);
        }
    }
}

}  // namespace

const char* WebnetManagerImpl::get_channel_name(channel_t channel) {
    const auto index = static_cast<unsigned int>(channel);
    // Any index past the table yields "unknown" instead of reading out of bounds.
    return index < CHANNEL_COUNT ? CHANNEL_NAMES[index] : "unknown";
}

// ---- per-connection data ---------------------------------------------------------

webnet_connection_data_t* WebnetManagerImpl::create_connection_data() {
    // connection_data_ owns the data, keyed by its raw pointer; the transport keeps only the raw
    // pointer.
    auto data = std::make_unique<webnet_connection_data_t>();
    webnet_connection_data_t* raw = data.get();
    std::lock_guard<std::mutex> lock(connection_data_mutex_);
    connection_data_.emplace(raw, std::move(data));
    return raw;
}

void WebnetManagerImpl::destroy_connection_data(webnet_connection_data_t* data) {
    std::unique_ptr<webnet_connection_data_t> owned;
    {
        std::lock_guard<std::mutex> lock(connection_data_mutex_);
        auto found = connection_data_.find(data);
        if (found != connection_data_.end()) {
            // Moving ownership out lets the data be deleted after the lock is released, when owned
            // goes out of scope. An unknown pointer is ignored, so destroying twice does nothing.
            owned = std::move(found->second);
            connection_data_.erase(found);
        }
    }
}

void WebnetManagerImpl::clear_connection_data() {
    // Transports that stop close their remaining connections without a
    // callback; their data is freed here once every transport has ended.
    std::lock_guard<std::mutex> lock(connection_data_mutex_);
    // Frees every entry still owned, including data of connections that closed without a callback.
    connection_data_.clear();
}

// ---- WebSocket --------------------------------------------------------------------

bool WebnetManagerImpl::on_accept(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection,
                                  unsigned short /*port*/) {
    // Refused while stopping, or when there is no connection.
    if (!running_ || !connection) {
        return false;
    }
    // From here until connection_close, the connection carries its data as user data.
    connection->set_user_data(create_connection_data());
    return true;
}

bool WebnetManagerImpl::on_recv(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) {
    webnet_connection_data_t* data = connection_data(connection);
    // No data means the connection was never accepted or has already closed, so its messages are
    // refused.
    if (data == nullptr) {
        return false;
    }
    while (connection->recv_buffer_has_data()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(connection->recv_buffer_data());
        const size_t size = connection->recv_buffer_size();
        // Bytes are counted with the type byte, including empty messages.
        count_recv(data, size);
        // The first byte is the type and the rest is the body. Example: a 5-byte message gives a
        // 4-byte body at bytes + 1. An empty message is skipped but still dropped.
        if (size != 0 && !handle_message(connection, static_cast<av_type_t>(bytes[0]), bytes + 1,
                                         static_cast<unsigned int>(size - 1))) {
            WEBNET_LOG(ERR_LEVEL, "recv data failed while handle data message failure");
            return false;
        }
        // Dropping removes the handled message, so the loop moves to the next one.
        if (!connection->recv_buffer_drop()) {
            WEBNET_LOG(ERR_LEVEL, "recv data failed while recv buffer drop failed");
            return false;
        }
    }
    return true;
}

void WebnetManagerImpl::on_close(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) {
    WEBNET_LOG(DBG_LEVEL, "websocket connection close begin");
    // Shared close path: leaves the session and frees the data.
    connection_close(connection);
    WEBNET_LOG(DBG_LEVEL, "websocket connection close end");
}

// ---- framed raw TCP -----------------------------------------------------------------

bool WebnetManagerImpl::on_accept(std::shared_ptr<RawTcpConnectionBase> connection, unsigned short /*port*/) {
    // The transport keeps a refused connection open; without data its frames
    // are refused in on_recv, which closes it.
    if (!running_ || !connection) {
        return false;
    }
    connection->set_user_data(create_connection_data());
    return true;
}

bool WebnetManagerImpl::on_recv(std::shared_ptr<RawTcpConnectionBase> connection, const void* data,
                                unsigned int size) {
    webnet_connection_data_t* connection_state = connection_data(connection);
    if (connection_state == nullptr) {
        WEBNET_LOG(ERR_LEVEL, "recv data failed while connection is not accepted");
        return false;
    }
    count_recv(connection_state, size);
    // An empty frame is counted and accepted without dispatch.
    if (size == 0) {
        return true;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Same layout as WebSocket: a type byte, then the body.
    if (!handle_message(connection, static_cast<av_type_t>(bytes[0]), bytes + 1, size - 1)) {
        WEBNET_LOG(ERR_LEVEL, "recv data failed while handle data message failure");
        return false;
    }
    return true;
}

void WebnetManagerImpl::on_close(std::shared_ptr<RawTcpConnectionBase> connection) {
    WEBNET_LOG(DBG_LEVEL, "raw tcp connection close begin");
    connection_close(connection);
    WEBNET_LOG(DBG_LEVEL, "raw tcp connection close end");
}

// ---- ENet -------------------------------------------------------------------------------

bool WebnetManagerImpl::on_connection_connect(std::shared_ptr<EnetConnectionBase> /*connection*/,
                                              const void* /*user*/) {
    // Nothing is attached per ENet connection; data lives on each channel.
    WEBNET_LOG(DBG_LEVEL, "enet connect");
    return true;
}

bool WebnetManagerImpl::on_connection_accept(std::shared_ptr<EnetConnectionBase> /*connection*/,
                                             unsigned short /*port*/) {
    if (!running_) {
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "enet accept");
    return true;
}

void WebnetManagerImpl::on_connection_close(std::shared_ptr<EnetConnectionBase> /*connection*/) {
    // Only logs; each channel's data is freed when that channel closes.
    WEBNET_LOG(DBG_LEVEL, "enet disconnect");
}

bool WebnetManagerImpl::on_channel_open(std::shared_ptr<EnetConnectionBase> connection,
                                        std::shared_ptr<EnetChannelBase> channel) {
    if (!running_) {
        return false;
    }
    if (!connection || !channel) {
        WEBNET_LOG(ERR_LEVEL, "enet channel open failure");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "enet channel open success");
    // Each channel gets its own data, so each one joins a session separately.
    channel->set_user_data(create_connection_data());
    return true;
}

bool WebnetManagerImpl::on_channel_recv(std::shared_ptr<EnetConnectionBase> /*connection*/,
                                        std::shared_ptr<EnetChannelBase> channel, const void* data,
                                        unsigned long size) {
    // The bytes are copied into the queue entry so they outlive this callback; they are handled
    // later on the UDP-receive thread.
    const auto* bytes = static_cast<const unsigned char*>(data);
    {
        std::lock_guard<std::mutex> lock(udp_recv_mutex_);
        // The false flag marks a data packet, not a close.
        udp_recv_queue_.push_back(
            {std::move(channel), std::vector<unsigned char>(bytes, bytes + size), false});
    }
    udp_recv_wake_.notify_one();
    return true;
}

void WebnetManagerImpl::on_channel_close(std::shared_ptr<EnetConnectionBase> /*connection*/,
                                         std::shared_ptr<EnetChannelBase> channel) {
    WEBNET_LOG(DBG_LEVEL, "enet channel close begin");
    // On any other thread, the close is queued as a close entry behind the channel's earlier
    // packets.
    if (std::this_thread::get_id() == udp_recv_thread_.get_id()) {
        // Closed by the UDP-receive thread itself after a failed message.
        connection_close(channel);
    } else {
        {
            std::lock_guard<std::mutex> lock(udp_recv_mutex_);
            udp_recv_queue_.push_back({std::move(channel), {}, true});
        }
        udp_recv_wake_.notify_one();
    }
    WEBNET_LOG(DBG_LEVEL, "enet channel close end");
}

void WebnetManagerImpl::handle_udp_recv_data_thread() {
    WEBNET_LOG(DBG_LEVEL, "handle udp recv data thread begin");
    // The lock is held only to wait and to take the queue; handling runs unlocked, so callbacks
    // can keep queuing meanwhile.
    std::unique_lock<std::mutex> lock(udp_recv_mutex_);
    while (running_) {
        // The predicate also wakes on stop. Entries still queued when running ends are not
        // handled.
        udp_recv_wake_.wait(lock, [this] { return !running_ || !udp_recv_queue_.empty(); });
        std::list<udp_packet_t> packets;
        // The swap takes every queued entry in one batch and leaves the queue empty.
        packets.swap(udp_recv_queue_);
        lock.unlock();
        for (udp_packet_t& packet : packets) {
            // Stopping in the middle of a batch leaves the rest of it unhandled.
            if (!running_) {
                break;
            }
            handle_udp_packet(packet);
        }
        lock.lock();
    }
    lock.unlock();
    WEBNET_LOG(DBG_LEVEL, "handle udp recv data thread end");
}

void WebnetManagerImpl::handle_udp_packet(udp_packet_t& packet) {
    if (packet.close) {
        // A close entry runs the close path in its queued order, after the channel's earlier
        // packets.
        connection_close(packet.channel);
        return;
    }
    webnet_connection_data_t* data = connection_data(packet.channel);
    if (data == nullptr) {
        return;  // queued before its channel closed: it reaches no handler
    }
    count_recv(data, packet.data.size());
    // An empty packet carries no type byte; it is counted and then closes the channel.
    if (packet.data.empty()) {
        WEBNET_LOG(ERR_LEVEL, "handle udp data failed while size is invalid");
        packet.channel->close();
        return;
    }
    const unsigned char* bytes = packet.data.data();
    if (!handle_message(packet.channel, static_cast<av_type_t>(bytes[0]), bytes + 1,
                        static_cast<unsigned int>(packet.data.size() - 1))) {
        WEBNET_LOG(ERR_LEVEL, "handle udp data failed while handle data message failure");
        // A failed message closes the channel, and that close reaches on_channel_close on this
        // thread, which runs the close path at once.
        packet.channel->close();
    }
}

// ---- dispatch -------------------------------------------------------------------------

template <typename Connection>
bool WebnetManagerImpl::handle_message(const std::shared_ptr<Connection>& connection, av_type_t type,
                                       const unsigned char* body, unsigned int size) {
    // The type byte selects the handler; each handler gets the body without that byte.
    switch (type) {
        case av_type_t::EXCHANGE_KEY:
            return handle_exchange_key_message(connection, type, body, size);
        case av_type_t::AUTHENTICATE:
            return handle_authenticate_message(connection, type, body, size);
        case av_type_t::OPEN_CHANNEL:
            return handle_open_channel_message(connection, type, body, size);
        case av_type_t::AUDIO_PARAMS:
            return handle_audio_params_message(connection, type, body, size);
        case av_type_t::VIDEO_PARAMS:
            return handle_video_params_message(connection, type, body, size);
        case av_type_t::CAPTURE_START:
            return handle_capture_start_message(connection, type, body, size);
        case av_type_t::AUDIO_HEADER:
            return handle_audio_header_message(connection, type, body, size);
        case av_type_t::VIDEO_HEADER:
            return handle_video_header_message(connection, type, body, size);
        case av_type_t::DATA_START:
            return handle_data_start_message(connection, type, body, size);
        case av_type_t::DATA_STOP:
            return handle_data_stop_message(connection, type, body, size);
        case av_type_t::CAPTURE_STOP:
            return handle_capture_stop_message(connection, type, body, size);
        case av_type_t::MICROPHONE_DATA:
            return handle_microphone_data_message(connection, type, body, size);
        case av_type_t::CONTROL_DATA:
            return handle_control_data_message(connection, type, body, size);
        case av_type_t::CLIPBOARD_DATA:
            WEBNET_LOG(DBG_LEVEL, "handle_clipboard_data_message()");
            return handle_clipboard_data_message(connection, type, body, size);
        case av_type_t::VIDEO_SETTINGS:
            return handle_video_settings_message(connection, type, body, size);
        case av_type_t::CAPTURE_RESTART:
            return handle_capture_restart_message(connection, type, body, size);
        case av_type_t::PRINTER_INSTALL:
            return handle_printer_install_message(connection, type, body, size);
        case av_type_t::PRINTER_DATA:
            return handle_printer_data_message(connection, type, body, size);
        case av_type_t::KICK_OUT_CONTROLLER:
            return handle_kick_out_controller_message(connection, type, body, size);
        case av_type_t::ECHO:
            return handle_echo_data_message(connection, type, body, size);
        case av_type_t::TERMINATE_SERVICE:
            return handle_terminate_service_message(connection, type, body, size);
        case av_type_t::BANDWIDTH_DETECT:
            return handle_bandwidth_detect_message(connection, type, body, size);
        case av_type_t::SCREENSHOT_PARAMS:
            return handle_screenshot_params_message(connection, type, body, size);
        case av_type_t::QUERY_DEVICES:
            return handle_query_devices_message(connection, type, body, size);
        case av_type_t::QUERY_RESOLUTIONS:
            return handle_query_resolutions_message(connection, type, body, size);
        // An unknown type is logged but returns true, so the connection stays open.
        default:
            WEBNET_LOG(ERR_LEVEL, "handle data message failure while type (%u) is invalid",
                       static_cast<unsigned int>(type));
            return true;
    }
}

WEBNET_INSTANTIATE_HANDLER(handle_message)

// ---- replies ------------------------------------------------------------------------------

void WebnetManagerImpl::package_data(std::vector<unsigned char>& out, av_type_t type, const void* record,
                                     unsigned int record_size, const void* payload,
                                     unsigned int payload_size) {
    // Layout: type byte, then record, then payload. Example: record_size 8 and payload_size 100
    // give 109 bytes, with the record at 1 to 8 and the payload from 9.
    out.assign(size_t(1) + record_size + payload_size, 0);
    out[0] = static_cast<unsigned char>(type);
    // The copies are skipped when a size is 0, so no pointer is read for an empty part.
    if (record_size != 0) {
        std::memcpy(out.data() + 1, record, record_size);
    }
    if (payload_size != 0) {
        std::memcpy(out.data() + 1 + record_size, payload, payload_size);
    }
}

template <typename Connection>
bool WebnetManagerImpl::send_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                  const void* record, unsigned int record_size, const void* payload,
                                  unsigned int payload_size) {
    std::vector<unsigned char> message;
    package_data(message, type, record, record_size, payload, payload_size);
    return send_data(connection, message);
}

// Explicit instantiations for the three transports, since the template is defined in this file.
template bool WebnetManagerImpl::send_data(const std::shared_ptr<BoostWeb::WebsocketConnectionBase>&,
                                           av_type_t, const void*, unsigned int, const void*, unsigned int);
template bool WebnetManagerImpl::send_data(const std::shared_ptr<RawTcpConnectionBase>&, av_type_t,
                                           const void*, unsigned int, const void*, unsigned int);
template bool WebnetManagerImpl::send_data(const std::shared_ptr<EnetChannelBase>&, av_type_t, const void*,
                                           unsigned int, const void*, unsigned int);

bool WebnetManagerImpl::send_data(const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection,
                                  const std::vector<unsigned char>& message) {
    if (!connection) {
        WEBNET_LOG(ERR_LEVEL, "websocket send data failed while connection is invalid");
        return false;
    }
    if (!connection->send_buffer_fill(false, message.data(), message.size())) {
        WEBNET_LOG(ERR_LEVEL, "websocket send data failed while send buffer fill failed");
        return false;
    }
    // Bytes are counted only after the buffer accepted the message.
    count_send(connection_data(connection), message.size());
    return true;
}

bool WebnetManagerImpl::send_data(const std::shared_ptr<RawTcpConnectionBase>& connection,
                                  const std::vector<unsigned char>& message) {
    if (!connection) {
        WEBNET_LOG(ERR_LEVEL, "raw tcp send data failed while connection is invalid");
        return false;
    }
    if (!connection->send_buffer_fill(message.data(), message.size())) {
        WEBNET_LOG(ERR_LEVEL, "raw tcp send data failed while send buffer fill failed");
        return false;
    }
    count_send(connection_data(connection), message.size());
    return true;
}

bool WebnetManagerImpl::send_data(const std::shared_ptr<EnetChannelBase>& connection,
                                  const std::vector<unsigned char>& message) {
    if (!connection) {
        WEBNET_LOG(ERR_LEVEL, "enet send data failed while channel is invalid");
        return false;
    }
    if (!connection->send_data(message.data(), message.size(), true)) {
        WEBNET_LOG(ERR_LEVEL, "enet send data failed while send data failed");
        return false;
    }
    count_send(connection_data(connection), message.size());
    return true;
}

// ---- close path -------------------------------------------------------------------------

template <typename Connection>
void WebnetManagerImpl::connection_close(const std::shared_ptr<Connection>& connection) {
    // No data means the connection is already closed or was never accepted, so a second close does
    // nothing.
    webnet_connection_data_t* data = connection_data(connection);
    if (data == nullptr) {
        return;
    }
    const uint32_t access_key = data->access_key;
    WEBNET_LOG(DBG_LEVEL, "connection close while access key (%u) begin", access_key);
    // A key of 0 means the connection never joined a session.
    if (access_key != 0) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (webnet_connection_t* session = registry_.find(access_key)) {
            // The connection is removed from its session, and the session ends when none of its
            // connections are left.
            session->clear_connection(connection);
            if (session->all_disable()) {
                end_session(session);
            }
        }
    }
    WEBNET_LOG(DBG_LEVEL, "connection close while access key (%u) end", access_key);
    // User data is cleared before the data is freed, so later lookups through this connection
    // return null instead of freed memory.
    connection->set_user_data(nullptr);
    destroy_connection_data(data);
}

template void WebnetManagerImpl::connection_close(const std::shared_ptr<BoostWeb::WebsocketConnectionBase>&);
template void WebnetManagerImpl::connection_close(const std::shared_ptr<RawTcpConnectionBase>&);
template void WebnetManagerImpl::connection_close(const std::shared_ptr<EnetChannelBase>&);

void WebnetManagerImpl::end_session(webnet_connection_t* session) {
    // The key is copied before the session is removed.
    const uint32_t access_key = session->access_key;
    WEBNET_LOG(DBG_LEVEL, "all connections of access key (%u) has been erased", access_key);
    if (session->controller) {
        // When this was the last controller, capture stops with a zeroed request and the service
        // is told to terminate.
        demote_controller(session);
        if (controller_count_ == 0 && service_ != nullptr) {
            capture_stop_t stop;
            std::memset(&stop, 0, sizeof(stop));
            service_->do_capture_stop(stop);
            service_->do_terminate_service();
        }
        update_gamepad_count();
    }
    // Printers of this access key are released before the session is removed.
    release_printers(access_key);
    remove_safe_webnet_connection(session);
    // Records the time of this change to the session set.
    last_change_time_ = Pivrel::pivrel_ns_time();
}
