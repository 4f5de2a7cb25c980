// What controllers send towards the host: control data (input events, the
// gamepad count, forwarded data), clipboard text and microphone sound, and
// the echo. Each handler decides under the recursive mutex and calls the
// capture host after releasing it; payloads are handed over uncopied.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "connection_user_data.h"
#include "record_list.h"
#include "webnet_instantiate.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

// The first payload byte of a control packet picks its route. These two values go to dedicated
// handlers, and every other value goes to the capture host as control data.
const uint8_t OPERATION_FORWARD = 6;
const uint8_t OPERATION_GAMEPAD = 22;

// Any switch value other than OFF grants the permission.
bool granted(const std::atomic<switch_t>& permission) { return permission.load() != switch_t::OFF; }

// In control, with the permission, and the switch of stream 0 on.
template <typename Switch>
bool accepts(const webnet_connection_t* session, const std::atomic<switch_t>& permission,
             Switch stream_switch) {
    // The session must be in control and hold the permission. stream_switch then reads its flag
    // from the first switch entry, and an empty switch list refuses.
    if (!session->controller.load() || !granted(permission)) {
        return false;
    }
    switch_list_t::reader switches = session->switches.read();
    return !switches.empty() && stream_switch(switches[0]);
}

}  // namespace

template <typename Connection>
bool WebnetManagerImpl::handle_control_data_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t /*type*/, const unsigned char* body,
                                                    unsigned int size) {
    // A zero packet.length is refused before payload[0] is read.
    if (size < sizeof(packet_data_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle control data message failure while size is invalid");
        return false;
    }
    packet_data_t packet{};
    if (!read_framed(body, size, packet) || packet.length == 0) {
        WEBNET_LOG(ERR_LEVEL, "handle control data message failure while data size is invalid");
        return false;
    }
    webnet_connection_t* session = session_of(connection);
    // Data from a connection without a session is dropped, yet the handler still reports success.
    if (session == nullptr) {
        return true;
    }
    const unsigned char* payload = body + sizeof(packet);
    switch (payload[0]) {
        case OPERATION_GAMEPAD:
            return handle_gamepad_update(session, payload, packet.length);
        case OPERATION_FORWARD:
            return handle_forward_data(session, payload, packet.length);
        default: {
            bool pass = false;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                pass = accepts(session, session->online_switch.control,
                               [](const webnet_switch_t& s) { return s.control; });
            }
            // The capture host is called after the lock is released, so its work never runs under
            // mutex_.
            if (pass && service_ != nullptr) {
                service_->do_recv_control_data(payload, packet.length);
            }
            return true;
        }
    }
}

bool WebnetManagerImpl::handle_gamepad_update(webnet_connection_t* session, const unsigned char* payload,
                                              unsigned int length) {
    // The whole payload, including its first byte, must be exactly one gamepad_update_t.
    if (length != sizeof(gamepad_update_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle control data message failure while data size is invalid");
        return false;
    }
    gamepad_update_t update{};
    std::memcpy(&update, payload, sizeof(update));
    update.decode();
    bool changed = false;
    uint32_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The count is stored even for a session not in control. Only a controlling session
        // triggers a recount, and the host is told only when recount_gamepads returns true.
        session->gamepad_count = update.count;
        changed = session->controller.load() && recount_gamepads(count);
    }
    // The capture host learns the count without the mutex.
    if (changed && service_ != nullptr) {
        service_->do_set_gamepad_count(count);
    }
    return true;
}

bool WebnetManagerImpl::handle_forward_data(webnet_connection_t* session, const unsigned char* payload,
                                            unsigned int length) {
    forward_data_t header{};
    // header.length bytes of data follow the header, and bit 0 of flag is passed on as a boolean.
    if (!read_framed(payload, length, header)) {
        WEBNET_LOG(ERR_LEVEL, "handle control data message failure while data size is invalid");
        return false;
    }
    bool in_control = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Forwarding checks only the controller flag, with no permission or stream switch, unlike
        // plain control data.
        in_control = session->controller.load();
    }
    if (in_control && service_ != nullptr) {
        service_->do_recv_forward_data(payload + sizeof(header), header.length, (header.flag & 1) != 0);
    }
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_clipboard_data_message(const std::shared_ptr<Connection>& connection,
                                                      av_type_t /*type*/, const unsigned char* body,
                                                      unsigned int size) {
    if (size < sizeof(clipboard_data_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle clipboard data message failure while size is invalid");
        return false;
    }
    clipboard_data_t record{};
    if (!read_framed(body, size, record)) {
        WEBNET_LOG(ERR_LEVEL, "handle clipboard data message failure while data size is invalid");
        return false;
    }
    bool pass = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The session lookup and permission test happen together under the lock. Clipboard text
        // needs the client-to-server clipboard permission and switch.
        webnet_connection_t* session = session_of(connection);
        pass =
            session != nullptr && accepts(session, session->online_switch.clip_client_to_server,
                                          [](const webnet_switch_t& s) { return s.clip_client_to_server; });
    }
    if (pass && service_ != nullptr) {
        service_->do_recv_clipboard_data(body + sizeof(record), record.length);
    }
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_microphone_data_message(const std::shared_ptr<Connection>& connection,
                                                       av_type_t /*type*/, const unsigned char* body,
                                                       unsigned int size) {
    if (size < sizeof(packet_data_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle microphone data message failure while size is invalid");
        return false;
    }
    packet_data_t packet{};
    if (!read_framed(body, size, packet)) {
        WEBNET_LOG(ERR_LEVEL, "handle microphone data message failure while data size is invalid");
        return false;
    }
    bool pass = false;
    uint32_t access_key = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        webnet_connection_t* session = session_of(connection);
        pass = session != nullptr && accepts(session, session->online_switch.microphone,
                                             [](const webnet_switch_t& s) { return s.microphone; });
        // The sender's access key is read under the same lock and passed along with the sound.
        access_key = session != nullptr ? session->access_key : 0;
    }
    if (pass && service_ != nullptr) {
        service_->do_recv_microphone_data(body + sizeof(packet), packet.length, access_key);
    }
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_echo_data_message(const std::shared_ptr<Connection>& connection,
                                                 av_type_t type, const unsigned char* body,
                                                 unsigned int size) {
    echo_data_t echo{};
    // A short body fills only the leading bytes of echo and the rest stay zero; a longer body is
    // cut to the record size.
    if (size > 0) {
        std::memcpy(&echo, body, std::min<size_t>(size, sizeof(echo)));
    }
    echo.decode();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (webnet_connection_t* session = session_of(connection)) {
            // The session keeps the value and bit 0 of flag. A connection without a session is
            // still echoed.
            session->echo_value = echo.value;
            session->echo_flag.store((echo.flag & 1) != 0);
        }
    }
    // The received body goes back unchanged whatever its size, even when empty.
    if (!send_data(connection, type, body, size, nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle echo data message failure while send data failed");
        return false;
    }
    return true;
}

WEBNET_INSTANTIATE_HANDLER(handle_control_data_message)
WEBNET_INSTANTIATE_HANDLER(handle_clipboard_data_message)
WEBNET_INSTANTIATE_HANDLER(handle_microphone_data_message)
WEBNET_INSTANTIATE_HANDLER(handle_echo_data_message)
