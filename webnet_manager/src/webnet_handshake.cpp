// Key exchange, authentication and channels: how a fresh connection becomes
// a session's main channel, and how further connections join the session.
//
// No credential, online key or session token is ever written to the log.

#include <httplib.h>

#include <cstdio>
#include <cstring>

#include "config/json.h"
#include "connection_user_data.h"
#include "record_list.h"
#include "secure_random.h"
#include "time/time.h"
#include "webnet_instantiate.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

// The online-access endpoint gets a few seconds per step; a stalled endpoint
// must not hold a controller's handshake for minutes.
const time_t ONLINE_CHECK_TIMEOUT_SECONDS = 3;

// Issued access keys run from ACCESS_KEY_BASE up to ACCESS_KEY_BASE + ACCESS_KEY_RANGE - 1, which
// is 2147483645. They therefore fit in a positive signed 32-bit int and are never 0.
const uint32_t ACCESS_KEY_BASE = 0x7D0000;
const uint32_t ACCESS_KEY_RANGE = 2147483646u - ACCESS_KEY_BASE;

// Byte i of the credential XOR byte (i mod 4) of the key, high byte first.
std::string unmask(const char* masked, unsigned int length, uint32_t key) {
    // Example with key 0x11223344: bytes 0 and 4 are XORed with 0x11, byte 1 with 0x22 and byte 3
    // with 0x44. Applying the function twice gives back the input, so the same code masks and
    // unmasks.
    std::string out(masked, length);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(out[i] ^ static_cast<char>(key >> (24 - 8 * (i % 4))));
    }
    return out;
}

// Same length and same bytes, in time that does not depend on where they differ.
bool equal_constant_time(const std::string& a, const std::string& b) {
    // A length mismatch returns at once, so only the byte comparison, not the length, is kept
    // independent of where the strings differ.
    if (a.size() != b.size()) {
        return false;
    }
    // OR-ing every byte difference leaves a nonzero bit for any mismatch, and the loop always runs
    // over the full length.
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace

// ---- helpers -------------------------------------------------------------------

std::string WebnetManagerImpl::get_version_string(unsigned int version) {
    char text[32];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>((version >> 24) & 0xFF),
                  static_cast<int>((version >> 16) & 0xFF), static_cast<int>((version >> 8) & 0xFF),
                  static_cast<int>(version & 0xFF));
    return text;
}

std::string WebnetManagerImpl::make_webnet_token(unsigned int access_key, const char* transport,
                                                 const std::string& online_key) const {
    // With online-key access and a known online key, the token is that key itself. Otherwise it
    // joins the access key and the transport name, so access key 8200000 over raw TCP gives
    // "8200000-raw_tcp".
    if (params_.access_type == access_t::ONLINE_KEY && !online_key.empty()) {
        return online_key;
    }
    return std::to_string(access_key) + "-" + transport;
}

// The three overloads differ only in the transport name they pass. The connection argument serves
// just to select the overload.
std::string WebnetManagerImpl::get_webnet_token(unsigned int access_key,
                                                const std::shared_ptr<BoostWeb::WebsocketConnectionBase>&,
                                                const std::string& online_key) const {
    return make_webnet_token(access_key, "tcp", online_key);
}

std::string WebnetManagerImpl::get_webnet_token(unsigned int access_key,
                                                const std::shared_ptr<RawTcpConnectionBase>&,
                                                const std::string& online_key) const {
    return make_webnet_token(access_key, "raw_tcp", online_key);
}

std::string WebnetManagerImpl::get_webnet_token(unsigned int access_key,
                                                const std::shared_ptr<EnetChannelBase>&,
                                                const std::string& online_key) const {
    return make_webnet_token(access_key, "udp", online_key);
}

// ---- credential check ------------------------------------------------------------

bool WebnetManagerImpl::http_send_recv(const std::string& host, unsigned short port, const std::string& path,
                                       const std::string& content_type, const std::string& body,
                                       std::string& answer) {
    // A fresh client is built for each call. Connect, write and read are each capped at
    // ONLINE_CHECK_TIMEOUT_SECONDS, so the cap applies per step rather than to the whole request.
    httplib::Client client(host, port);
    client.set_connection_timeout(ONLINE_CHECK_TIMEOUT_SECONDS, 0);
    client.set_read_timeout(ONLINE_CHECK_TIMEOUT_SECONDS, 0);
    client.set_write_timeout(ONLINE_CHECK_TIMEOUT_SECONDS, 0);
    auto result = client.Post(path.c_str(), body, content_type.c_str());
    // No response, or any status outside 200 to 299, counts as failure and leaves answer
    // untouched.
    if (!result || result->status / 100 != 2) {
        return false;
    }
    answer = result->body;
    return true;
}

bool WebnetManagerImpl::http_parse_response(const std::string& answer, online_switch_t& permissions) {
    Pivrel::Json json;
    // An answer that does not parse as JSON returns false before any permission is touched.
    if (!json.set_document(answer.c_str())) {
        return false;
    }
    // read_permissions chooses the names and, through the lambda, looks up each one as a boolean
    // element of the answer.
    read_permissions(permissions,
                     [&json](const char* name, bool& value) { return json.get_element(name, value); });
    return true;
}

bool WebnetManagerImpl::online_key_test(const std::string& online_key, online_switch_t& permissions) {
    Pivrel::Json request;
    std::string body;
    request.add_element("online_key", online_key);
    request.get_document(body, false);
    // The serialised document may end in newlines; they are stripped so the body sent is the bare
    // JSON object.
    while (!body.empty() && body.back() == '\n') {
        body.pop_back();
    }
    std::string answer;
    // authenticate_check calls this before it takes mutex_, so waiting on a slow endpoint does not
    // hold up other handlers.
    if (!http_send_recv(online_host_, online_port_, online_path_, "application/json", body, answer)) {
        WEBNET_LOG(ERR_LEVEL, "authenticate test failure while online key (%s) is incorrect", "");
        return false;
    }
    // Success here means the endpoint answered with a 2xx status; permissions are filled from its
    // body as far as that body provides them.
    http_parse_response(answer, permissions);
    return true;
}

bool WebnetManagerImpl::online_key_occupied_test(const std::string& online_key, reason_t& reason,
                                                 uint32_t& occupant) {
    // Both callers hold mutex_, so the owner lookup and any kick see one registry state. An
    // occupant of 0 means no session holds the online key.
    occupant = registry_.online_key_owner(online_key);
    if (occupant == 0) {
        WEBNET_LOG(DBG_LEVEL, "authenticate test success while online key (%s) is correct", "");
        return true;
    }
    // With preemption on, the holder is kicked and the newcomer passes. occupant still names the
    // kicked session.
    if (params_.preempt_controller) {
        WEBNET_LOG(DBG_LEVEL, "authenticate test success while online key (%s) is occupied", "");
        kick_controllers(0, occupant);
        return true;
    }
    WEBNET_LOG(ERR_LEVEL, "authenticate test failure while online key (%s) is occupied", "");
    reason = reason_t::OCCUPIED;
    return false;
}

bool WebnetManagerImpl::authenticate_check(const char* masked, unsigned int length, unsigned int pending_key,
                                           reason_t& reason, std::string& online_key,
                                           online_switch_t& permissions, uint32_t& occupant) {
    // The outputs are reset first so every return path leaves defined values. permissions is
    // changed only on the online-key path.
    reason = reason_t::NONE;
    occupant = 0;
    // The credential arrives masked with the exchange key agreed in the key exchange, so unmasking
    // uses that key.
    const std::string credential = unmask(masked, length, pending_key);
    switch (params_.access_type) {
        // Open access accepts any credential, including an empty one.
        case access_t::OPEN:
            return true;
        case access_t::SHARED_CODE:
            // access_target is compared up to its first NUL, or over its full size when it holds
            // none.
            if (equal_constant_time(
                    credential, std::string(params_.access_target,
                                            strnlen(params_.access_target, sizeof(params_.access_target))))) {
                return true;
            }
            WEBNET_LOG(ERR_LEVEL, "authenticate test failure while random authenticate failure");
            reason = reason_t::REFUSED;
            return false;
        case access_t::REFUSE_ALL:
            reason = reason_t::REFUSED;
            return false;
        case access_t::ONLINE_KEY:
            // The endpoint check runs before the lock. Only the occupancy test takes mutex_, and
            // because the mutex is recursive, a caller that already holds it can still enter.
            if (!online_key_test(credential, permissions)) {
                reason = reason_t::REFUSED;
                return false;
            }
            online_key = credential;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                return online_key_occupied_test(online_key, reason, occupant);
            }
    }
    // Reached only when access_type holds a value that none of the cases names.
    WEBNET_LOG(ERR_LEVEL, "authenticate test failure while authenticate type is invalid");
    reason = reason_t::FAILURE;
    return false;
}

bool WebnetManagerImpl::authenticate_test(access_t /*requested*/, const char* masked, unsigned int length,
                                          unsigned int pending_key, reason_t& reason, std::string& online_key,
                                          online_switch_t& permissions) {
    // The check is the same as in authentication, with the occupant dropped. With preemption on, a
    // holder of the online key is still kicked.
    uint32_t occupant = 0;
    return authenticate_check(masked, length, pending_key, reason, online_key, permissions, occupant);
}

// ---- 0x41 key exchange -----------------------------------------------------------

template <typename Connection>
bool WebnetManagerImpl::handle_exchange_key_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* body,
                                                    unsigned int size) {
    // The body must be exactly one exchange_key_t record; anything longer or shorter is rejected.
    if (size != sizeof(exchange_key_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle exchange key message failure while size is invalid");
        return false;
    }
    exchange_key_t record = read_records<exchange_key_t>(body, size).front();
    const uint32_t controller_key = record.key;
    WEBNET_LOG(DBG_LEVEL, "handle exchange key message begin");
    // A zero controller key would make the stored exchange key equal to the answer, which is sent
    // back in the clear.
    if (controller_key == 0) {
        WEBNET_LOG(ERR_LEVEL, "handle exchange key message failure while random key is invalid");
        return false;
    }
    webnet_connection_data_t* data = connection_data(connection);
    uint32_t answer = 0;
    // An existing exchange key that differs from the access key is kept. The answer is chosen so
    // that answer XOR controller key yields it again.
    if (data->exchange_key != 0 && data->exchange_key != data->access_key) {
        answer = data->exchange_key ^ controller_key;
    } else {
        // In the fresh case the draw repeats until answer differs from the controller key, so the
        // stored XOR is never 0. For example, controller 0x10 and answer 0x35 store 0x25, which
        // the controller gets back as 0x35 XOR 0x10.
        do {
            answer = secure_random_draw();
        } while (answer == controller_key);
        data->exchange_key = answer ^ controller_key;
    }
    WEBNET_LOG(DBG_LEVEL, "handle exchange key message end");
    // The reply reuses the received record with only key replaced, then encodes it for the wire.
    record.key = answer;
    record.encode();
    if (!send_data(connection, type, &record, sizeof(record), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle exchange key message failure while send data failed");
        return false;
    }
    return true;
}

// ---- 0x42 authentication -----------------------------------------------------------

uint32_t WebnetManagerImpl::issue_access_key(uint32_t pending_key) {
    for (;;) {
        // The remainder maps any draw into the key range, so a draw of 5 gives ACCESS_KEY_BASE +
        // 5. A candidate equal to the pending key is skipped. insert fails for a key already in
        // issued_keys_, so the loop ends only on a key not yet in the set.
        uint32_t candidate = secure_random_draw() % ACCESS_KEY_RANGE + ACCESS_KEY_BASE;
        if (candidate != 0 && candidate != pending_key && issued_keys_.insert(candidate).second) {
            return candidate;
        }
    }
}

// Called from handle_authenticate_message with mutex_ held. It issues the access key, records a
// history entry under the connection's token, and registers a session whose main channel is this
// connection.
template <typename Connection>
bool WebnetManagerImpl::create_session(const std::shared_ptr<Connection>& connection,
                                       const std::string& online_key, const online_switch_t& permissions) {
    webnet_connection_data_t* data = connection_data(connection);
    // The access key must differ from the exchange key, since the reply sends their XOR and equal
    // keys would send 0.
    data->access_key = issue_access_key(data->exchange_key);
    webnet_detail_t* detail = registry_.add_history(
        get_webnet_token(data->access_key, connection, online_key), Pivrel::pivrel_ns_time());

    auto session = std::make_unique<webnet_connection_t>();
    session->version = data->version;
    session->access_key = data->access_key;
    session->exchange_key = data->exchange_key;
    session->online_key = online_key;
    session->online_switch = permissions;
    session->detail = detail;
    session->set_connection(channel_t::MAIN, connection);

    const uint32_t access_key = session->access_key;
    if (params_.access_type == access_t::ONLINE_KEY) {
        WEBNET_LOG(DBG_LEVEL,
                   "handle authenticate message success while bind online key (%s) to access key (%u)", "",
                   access_key);
    }
    // The session is moved into the registry. access_key was saved beforehand because session is
    // empty after the move.
    if (!append_safe_webnet_connection(std::move(session))) {
        // The registry is full: the controller is refused like a failed check.
        data->access_key = 0;
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle authenticate message success while access key is (%u)", access_key);
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_authenticate_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* body,
                                                    unsigned int size) {
    authenticate_t record;
    // read_framed fills the fixed header; the masked credential of record.length bytes follows it
    // in body.
    if (!read_framed(body, size, record)) {
        WEBNET_LOG(ERR_LEVEL, "handle authenticate message failure while size is invalid");
        return false;
    }
    webnet_connection_data_t* data = connection_data(connection);
    WEBNET_LOG(DBG_LEVEL, "visitor version: %s", get_version_string(record.version).c_str());
    data->version = record.version;
    reason_t reason = reason_t::NONE;
    WEBNET_LOG(DBG_LEVEL, "handle authenticate message begin");

    // There are three outcomes. Without a key exchange the connection is refused. A connection
    // whose access key is already registered gets that key again without a new check. Otherwise
    // the credential is checked and a session is created.
    if (data->exchange_key == 0) {
        WEBNET_LOG(ERR_LEVEL, "handle authenticate message failure while exchange key is (%u)",
                   data->exchange_key);
        data->access_key = 0;
    } else if (is_registered(data->access_key)) {
        WEBNET_LOG(DBG_LEVEL, "handle authenticate message success while access key is (%u)",
                   data->access_key);
    } else {
        // The credential check may wait for the online-access endpoint, so it
        // runs without the mutex; the key map is checked again before binding.
        std::string online_key;
        online_switch_t permissions;
        uint32_t occupant = 0;
        bool passed = authenticate_check(reinterpret_cast<const char*>(body + sizeof(record)), record.length,
                                         data->exchange_key, reason, online_key, permissions, occupant);
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Between the unlocked check and this lock, another connection may have taken the online
        // key. If the owner is no longer the occupant seen during the check, the occupancy test
        // runs again under the lock.
        if (passed && params_.access_type == access_t::ONLINE_KEY) {
            if (registry_.online_key_owner(online_key) != occupant) {
                passed = online_key_occupied_test(online_key, reason, occupant);
            }
        }
        // A session is created only if the check passed and the manager is still running. A
        // failure in create_session is treated the same as a refused credential.
        if (!passed || !running_ || !create_session(connection, online_key, permissions)) {
            WEBNET_LOG(ERR_LEVEL,
                       "handle authenticate message failure while authenticate test failed which exchange "
                       "key is (%u)",
                       data->exchange_key);
            data->access_key = 0;
        }
    }

    WEBNET_LOG(DBG_LEVEL, "handle authenticate message end");
    // The access key goes back XORed with the exchange key. Access 0x7D0005 with exchange 0x25
    // sends 0x7D0020, and a refusal sends the exchange key itself.
    record.access_key = data->access_key ^ data->exchange_key;
    record.version = WEBNET_HOST_VERSION;
    // A length of 1 announces the single reason byte sent after the record.
    record.length = 1;
    record.encode();
    const uint8_t reason_byte = static_cast<uint8_t>(reason);
    if (!send_data(connection, type, &record, sizeof(record), &reason_byte, 1)) {
        WEBNET_LOG(ERR_LEVEL, "handle authenticate message failure while send data failed");
        return false;
    }
    return true;
}

// Key 0 never counts as registered, whatever the registry holds.
bool WebnetManagerImpl::is_registered(uint32_t access_key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return access_key != 0 && registry_.find(access_key) != nullptr;
}

// ---- 0x43 open channel --------------------------------------------------------------

template <typename Connection>
void WebnetManagerImpl::detach_from_other_session(const std::shared_ptr<Connection>& connection,
                                                  webnet_connection_t* target) {
    // Called with mutex_ held. The connection's current access key names the session it belongs
    // to. Nothing happens when there is none, or when it already belongs to target.
    webnet_connection_data_t* data = connection_data(connection);
    webnet_connection_t* previous = data->access_key != 0 ? registry_.find(data->access_key) : nullptr;
    if (previous == nullptr || previous == target) {
        return;
    }
    // A connection carries one session only: leaving the old one may end it.
    previous->clear_connection(connection);
    // When the removed connection was the session's last open channel, the session ends.
    if (previous->all_disable()) {
        end_session(previous);
    }
}

template <typename Connection>
bool WebnetManagerImpl::handle_open_channel_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* body,
                                                    unsigned int size) {
    // The body must be exactly one open_channel_t record.
    if (size != sizeof(open_channel_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle open channel message failure while size is invalid");
        return false;
    }
    open_channel_t record = read_records<open_channel_t>(body, size).front();
    const uint32_t access_key = record.access_key;
    const char* name = get_channel_name(record.channel);
    WEBNET_LOG(DBG_LEVEL, "handle (%u) open %s channel message begin", access_key, name);
    // Key 0 is rejected before the registry is searched, and no reply is sent.
    if (access_key == 0) {
        WEBNET_LOG(ERR_LEVEL, "handle (%u) open %s channel message failure while access key is invalid",
                   access_key, name);
        return false;
    }
    // reply_key stays the requested key on success; a 0 in the reply tells the controller the
    // channel was refused.
    uint32_t reply_key = access_key;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        webnet_connection_t* session = registry_.find(access_key);
        const unsigned int channel = static_cast<unsigned int>(record.channel);
        if (session == nullptr) {
            WEBNET_LOG(ERR_LEVEL, "handle (%u) open %s channel message failure while access key is invalid",
                       access_key, name);
            reply_key = 0;
        } else if (channel >= CHANNEL_COUNT) {
            WEBNET_LOG(ERR_LEVEL,
                       "handle (%u) open %s channel message failure while access type (%u) is invalid",
                       access_key, name, channel);
            reply_key = 0;
        } else {
            // Leaving any other session first keeps each connection on one session only.
            detach_from_other_session(connection, session);
            session->set_connection(record.channel, connection);
            // Without multi_controller, a session not in control is refused while any controller
            // is counted.
            if (!params_.multi_controller && !session->controller && controller_count_ != 0) {
                WEBNET_LOG(ERR_LEVEL, "handle (%u) open %s channel message failure while someone has logon",
                           access_key, name);
                reply_key = 0;
            }
        }
    }
    WEBNET_LOG(DBG_LEVEL, "handle (%u) open %s channel message end", reply_key, name);
    // The reply carries the host time at the moment of sending.
    record.time = Pivrel::pivrel_ns_time();
    record.access_key = reply_key;
    record.encode();
    if (!send_data(connection, type, &record, sizeof(record), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle (%u) open %s channel message failure while send data failed",
                   access_key, name);
        return false;
    }
    return true;
}

WEBNET_INSTANTIATE_HANDLER(handle_exchange_key_message)
WEBNET_INSTANTIATE_HANDLER(handle_authenticate_message)
WEBNET_INSTANTIATE_HANDLER(handle_open_channel_message)
