// Which sessions are in control, and the capture host's capture and data
// streams that follow from it: capture start and stop, data start and stop,
// kick-outs, preemption, terminate service, the HTTP commands' hand-over of
// controllers and the gamepad count.

#include <algorithm>
#include <mutex>

#include "connection_user_data.h"
#include "record_list.h"
#include "service_connection.h"
#include "time/time.h"
#include "webnet_instantiate.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

// Removes the first key equal to online_key; false when none is. A session
// without an online key is never named by one, not even by an empty key.
bool take_online_key(std::list<std::string>& online_keys, const std::string& online_key) {
    if (online_key.empty()) {
        return false;
    }
    // Only the first match is taken, so a key listed twice can claim two sessions.
    auto found = std::find(online_keys.begin(), online_keys.end(), online_key);
    if (found == online_keys.end()) {
        return false;
    }
    online_keys.erase(found);
    return true;
}

}  // namespace

// Copies each value as stored, including values other than OFF and ON, for the capture host's
// external controllers.
void convert_switch(const online_switch_t& from, client_switch_t& to) {
    to.audio = from.audio.load();
    to.video = from.video.load();
    to.cursor = from.cursor.load();
    to.control = from.control.load();
    to.microphone = from.microphone.load();
    to.clip_client_to_server = from.clip_client_to_server.load();
    to.clip_server_to_client = from.clip_server_to_client.load();
}

void WebnetManagerImpl::take_control(webnet_connection_t* session) {
    // fetch_add returns the old count, so going from 1 to 2 controllers reports 2. The caller
    // holds mutex_ and has already returned early for a session that is a controller, so no
    // session is counted twice.
    const uint32_t count = controller_count_.fetch_add(1) + 1;
    if (service_connection_) {
        service_connection_->set_connection_count(static_cast<int>(count));
    }
    // A session without detail only gets the controller flag; no start time is kept for it.
    if (session->detail != nullptr) {
        session->detail->state.control_start_time = Pivrel::pivrel_ns_time();
        session->detail->in_control = true;
    }
    session->controller.store(true);
}

template <typename Connection>
bool WebnetManagerImpl::handle_capture_start_message(const std::shared_ptr<Connection>& connection,
                                                     av_type_t type, const unsigned char* /*body*/,
                                                     unsigned int size) {
    // The body is never read; only its size is checked, and the reply record starts zeroed.
    if (!is_record_array(size, sizeof(capture_start_t))) {
        WEBNET_LOG(ERR_LEVEL, "handle capturer start message failure while size is invalid");
        return false;
    }
    capture_start_t record{};
    WEBNET_LOG(DBG_LEVEL, "handle capturer start message begin");
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // result is 1 when the session ends up in control and 0 otherwise; the reply goes out
        // either way.
        record.result = decide_capture_start(session_of(connection), record) ? 1 : 0;
    }
    WEBNET_LOG(DBG_LEVEL, "handle capturer start message end");
    record.encode();
    // The change time is stamped even when the start was refused.
    last_change_time_.store(Pivrel::pivrel_ns_time());
    if (!send_data(connection, type, &record, sizeof(record), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle capturer start message failure while send data failed");
        return false;
    }
    return true;
}

// Called with the mutex held; true when the session is in control afterwards.
bool WebnetManagerImpl::decide_capture_start(webnet_connection_t* session, capture_start_t& record) {
    // all_enable needs at least one main channel connected, so a session with none of them cannot
    // take control.
    if (session == nullptr || !session->all_enable()) {
        WEBNET_LOG(ERR_LEVEL, "handle capturer start message failure while connection not all enable");
        return false;
    }
    // A repeated start from a current controller succeeds without counting it again or restarting
    // capture.
    if (session->controller.load()) {
        WEBNET_LOG(WAR_LEVEL, "handle capturer start message warnning while capture start again");
        return true;
    }
    // With multi_controller, a newcomer joins the running capture, so do_capture_start runs only
    // for the first controller.
    if (controller_count_.load() > 0 && params_.multi_controller) {
        WEBNET_LOG(DBG_LEVEL, "handle capturer start message success while controller access key is (%u)",
                   session->access_key);
        take_control(session);
        return true;
    }
    // Preemption kicks the current controllers first. The count is read again afterwards, so the
    // session goes on only if it dropped to 0; with one controller, preemption on and multi off,
    // that means kick, then start capture.
    if (controller_count_.load() > 0 && params_.preempt_controller) {
        kick_controllers(session->access_key, 0);
    }
    if (controller_count_.load() > 0) {
        WEBNET_LOG(ERR_LEVEL, "handle capturer start message failure while someone has logon");
        return false;
    }
    // Capture must start before the session is counted; if it fails, no controller is added.
    if (service_ == nullptr || !service_->do_capture_start(record)) {
        WEBNET_LOG(ERR_LEVEL, "handle capturer start message failure while capture start failed");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle capturer start message success while controller access key is (%u)",
               session->access_key);
    take_control(session);
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_capture_stop_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* /*body*/,
                                                    unsigned int size) {
    if (!is_record_array(size, sizeof(capture_stop_t))) {
        WEBNET_LOG(ERR_LEVEL, "handle capturer stop message failure while size is invalid");
        return false;
    }
    capture_stop_t record{};
    WEBNET_LOG(DBG_LEVEL, "handle capturer stop message begin");
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        webnet_connection_t* session = session_of(connection);
        // Only a controller can stop; any other requester gets result 0.
        if (session != nullptr && session->controller.load()) {
            demote_controller(session);
            // demote_controller runs first, so capture stops only when the last controller leaves;
            // with two controllers, the first stop only lowers the count.
            if (controller_count_.load() == 0 && service_ != nullptr) {
                if (service_->do_capture_stop(record)) {
                    WEBNET_LOG(DBG_LEVEL, "handle capturer stop message success");
                } else {
                    WEBNET_LOG(ERR_LEVEL, "handle capturer stop message failure while capture stop failed");
                }
            }
            update_gamepad_count();
            // result is 1 even when the capture host fails to stop, since the session has already
            // left control.
            record.result = 1;
        } else {
            WEBNET_LOG(ERR_LEVEL, "handle capturer stop message failure while requester is not controller");
            record.result = 0;
        }
    }
    WEBNET_LOG(DBG_LEVEL, "handle capturer stop message end");
    record.encode();
    last_change_time_.store(Pivrel::pivrel_ns_time());
    if (!send_data(connection, type, &record, sizeof(record), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle capturer stop message failure while send data failed");
        return false;
    }
    return true;
}

// Replaces the session's switch list with one built from the records, never
// longer than the list it replaces; every key-frame latch starts off.
void WebnetManagerImpl::replace_switches(webnet_connection_t* session,
                                         const std::vector<data_switch_t>& records) {
    // For example, a session holding 3 switches that sends 5 records keeps 3 entries, built from
    // the first 3; if it sends 2, it keeps 2. Each entry starts with microphone on and the latch
    // off.
    const size_t current = session->switches.read().size();
    switch_list_t::list_t next;
    next.reserve(std::min(current, records.size()));
    for (size_t i = 0; i < records.size() && i < current; ++i) {
        next.emplace_back(records[i]);
    }
    // Both callers hold mutex_, so publishes never overlap.
    session->switches.publish(std::move(next));
}

template <typename Connection>
bool WebnetManagerImpl::handle_data_start_message(const std::shared_ptr<Connection>& connection,
                                                  av_type_t type, const unsigned char* body,
                                                  unsigned int size) {
    if (!is_record_array(size, sizeof(data_switch_t))) {
        WEBNET_LOG(ERR_LEVEL, "handle data start message failure while size is invalid");
        return false;
    }
    // records keeps every record sent, so the reply echoes them all even when the stored list was
    // cut short.
    std::vector<data_switch_t> records = read_records<data_switch_t>(body, size);
    WEBNET_LOG(DBG_LEVEL, "handle data start message begin");
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        webnet_connection_t* session = session_of(connection);
        if (session != nullptr && session->controller.load()) {
            replace_switches(session, records);
            // Every controller's data start is forwarded; a failure is only logged, and the reply
            // still goes out.
            if (service_ != nullptr && !service_->do_data_start(records)) {
                WEBNET_LOG(ERR_LEVEL, "handle data start message failure while data start failed");
            }
            update_gamepad_count();
        } else {
            WEBNET_LOG(ERR_LEVEL, "handle data start message failure while requester is not controller");
        }
    }
    WEBNET_LOG(DBG_LEVEL, "handle data start message end");
    // Records are echoed to controllers and non-controllers alike; only the send can make the
    // handler fail.
    return reply_switches(connection, type, records,
                          "handle data start message failure while send data failed");
}

template <typename Connection>
bool WebnetManagerImpl::handle_data_stop_message(const std::shared_ptr<Connection>& connection,
                                                 av_type_t type, const unsigned char* body,
                                                 unsigned int size) {
    if (!is_record_array(size, sizeof(data_switch_t))) {
        WEBNET_LOG(ERR_LEVEL, "handle data stop message failure while size is invalid");
        return false;
    }
    std::vector<data_switch_t> records = read_records<data_switch_t>(body, size);
    WEBNET_LOG(DBG_LEVEL, "handle data stop message begin");
    bool gamepads_changed = false;
    uint32_t gamepads = 0;
    {
        // The count test and the capture host's data stop stay under one
        // hold, so no session can join between them and lose its stream.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        webnet_connection_t* session = session_of(connection);
        if (session != nullptr && session->controller.load()) {
            replace_switches(session, records);
            // Data streams stop only when this session is the sole controller, so the other
            // controllers keep theirs.
            if (controller_count_.load() == 1 && service_ != nullptr && !service_->do_data_stop(records)) {
                WEBNET_LOG(ERR_LEVEL, "handle data stop message failure while data stop failed");
            }
            // The results stay in locals so that the capture host is told after the lock is
            // released.
            gamepads_changed = recount_gamepads(gamepads);
        } else {
            WEBNET_LOG(ERR_LEVEL, "handle data stop message failure while requester is not controller");
        }
    }
    // The capture host learns the count without the mutex.
    if (gamepads_changed && service_ != nullptr) {
        service_->do_set_gamepad_count(gamepads);
    }
    WEBNET_LOG(DBG_LEVEL, "handle data stop message end");
    return reply_switches(connection, type, records,
                          "handle data stop message failure while send data failed");
}

template <typename Connection>
bool WebnetManagerImpl::reply_switches(const std::shared_ptr<Connection>& connection, av_type_t type,
                                       std::vector<data_switch_t>& records, const char* failure) {
    // records is taken by non-const reference and encoded in place before the send.
    encode_records(records);
    last_change_time_.store(Pivrel::pivrel_ns_time());
    if (!send_data(connection, type, records.data(), records_size(records), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "%s", failure);
        return false;
    }
    return true;
}

bool WebnetManagerImpl::send_preempted_notice() { return preempted_controllers(0, 0); }

template <typename Connection>
bool WebnetManagerImpl::handle_kick_out_controller_message(const std::shared_ptr<Connection>& connection,
                                                           av_type_t type, const unsigned char* body,
                                                           unsigned int size) {
    kick_out_controller_t record{};
    // read_framed checks the size and fills the fixed header; on failure no reply is sent.
    if (!read_framed(body, size, record)) {
        WEBNET_LOG(ERR_LEVEL, "handle kick out controller message failure while size is invalid");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle kick out controller message begin");
    webnet_connection_data_t* data = connection_data(connection);
    // A connection without user data counts as key 0, which decide_kick_out refuses.
    const uint8_t result = decide_kick_out(record, data != nullptr ? data->access_key : 0);
    WEBNET_LOG(DBG_LEVEL, "handle kick out controller message end");
    // The reply reuses the request header, with length 1 for the single result byte that follows
    // it.
    record.length = 1;
    record.encode();
    if (!send_data(connection, type, &record, sizeof(record), &result, sizeof(result))) {
        WEBNET_LOG(ERR_LEVEL, "handle kick out controller message failure while send data failed");
        return false;
    }
    return true;
}

// 0 done, 1 refused by the capture host, 2 invalid.
uint8_t WebnetManagerImpl::decide_kick_out(const kick_out_controller_t& record, uint32_t own_key) {
    const uint32_t requester = record.access_key;
    const uint32_t target = record.target_key;
    // The requester must name its own nonzero access key; for example, a record claiming 7 on a
    // connection holding 5 gets 2.
    if (requester == 0 || requester != own_key) {
        WEBNET_LOG(ERR_LEVEL,
                   "handle kick out controller message failure while incorrent access key (%u != %u)",
                   requester, own_key);
        return 2;
    }
    if (requester == target) {
        WEBNET_LOG(ERR_LEVEL, "handle kick out controller message failure while (%u) kick out itself (%u)",
                   requester, target);
        return 2;
    }
    // A named target is passed to preempted_controllers and reported as done, whatever that call
    // does.
    if (target != 0) {
        WEBNET_LOG(DBG_LEVEL, "handle kick out controller message success while (%u) kick out (%u)",
                   requester, target);
        preempted_controllers(requester, target);
        return 0;
    }
    // Target 0 means all controllers; when the requester already controls, or several sessions may
    // control at once, there is nothing to kick.
    if (requester_in_control(requester) || params_.multi_controller) {
        WEBNET_LOG(DBG_LEVEL, "handle kick out controller message success while (%u) kick out nobody",
                   requester);
        return 0;
    }
    // Otherwise the capture host must agree to drop its controllers before the local ones are
    // preempted.
    if (service_ == nullptr || !service_->do_kick_out_controllers()) {
        WEBNET_LOG(ERR_LEVEL, "handle kick out controller message failure while (%u) kick out controllers",
                   requester);
        return 1;
    }
    WEBNET_LOG(DBG_LEVEL, "handle kick out controller message success while (%u) kick out controllers",
               requester);
    preempted_controllers(requester, 0);
    return 0;
}

// Looks the key up in the registry under mutex_; a key that is not registered counts as not in
// control.
bool WebnetManagerImpl::requester_in_control(uint32_t access_key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const webnet_connection_t* session = registry_.find(access_key);
    return session != nullptr && session->controller.load();
}

bool WebnetManagerImpl::kickout_controllers(std::list<std::string>& online_keys) {
    // An empty list, or one starting with an empty key, does nothing and still succeeds.
    if (online_keys.empty() || online_keys.front().empty()) {
        return true;
    }
    // The notice is built once, outside the lock, and sent on MAIN to each matched session.
    const std::vector<unsigned char> notice = kick_notice(0, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Only a call that takes the count from above zero to zero stops capture; if there was no
        // controller before, capture is left alone.
        const uint32_t remembered = controller_count_.load();
        registry_.for_each([&](webnet_connection_t* session) {
            // Each local session claims its key from the list; the keys left over name the capture
            // host's controllers.
            if (!take_online_key(online_keys, session->online_key)) {
                return;
            }
            session->send_data(channel_t::MAIN, notice.data(), static_cast<unsigned int>(notice.size()));
            if (session->controller.load()) {
                demote_controller(session);
            }
        });
        if (remembered > 0 && controller_count_.load() == 0 && service_ != nullptr) {
            capture_stop_t record{};
            service_->do_capture_stop(record);
        }
    }
    // Unmatched keys are passed on to the capture host after the lock is released.
    if (!online_keys.empty() && service_ != nullptr) {
        service_->do_kickout_external_controllers(online_keys);
    }
    last_change_time_.store(Pivrel::pivrel_ns_time());
    return true;
}

bool WebnetManagerImpl::control_controllers(std::list<std::string>& online_keys,
                                            const online_switch_t& switches) {
    if (online_keys.empty() || online_keys.front().empty()) {
        return true;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        registry_.for_each([&](webnet_connection_t* session) {
            if (take_online_key(online_keys, session->online_key)) {
                // Assignment changes only the fields set to OFF or ON, so unset permissions stay
                // as they were.
                session->online_switch = switches;
            }
        });
        const switch_t control = switches.control.load();
        // The gamepad count is recounted only when the control switch was given a value.
        if (control == switch_t::OFF || control == switch_t::ON) {
            update_gamepad_count();
        }
    }
    if (!online_keys.empty() && service_ != nullptr) {
        // Keys without a local session get the converted switches through the capture host.
        client_switch_t converted{};
        convert_switch(switches, converted);
        service_->do_control_external_controllers(online_keys, converted);
    }
    return true;
}

bool WebnetManagerImpl::prepare_controllers(const std::list<std::string>& online_keys,
                                            const online_switch_t& switches) {
    // Nothing is matched locally: every key goes to the capture host, and nothing happens without
    // one.
    if (online_keys.empty() || online_keys.front().empty() || service_ == nullptr) {
        return true;
    }
    client_switch_t converted{};
    convert_switch(switches, converted);
    service_->do_prepare_external_controllers(online_keys, converted);
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_terminate_service_message(const std::shared_ptr<Connection>& connection,
                                                         av_type_t type, const unsigned char* body,
                                                         unsigned int size) {
    terminate_service_t record{};
    if (!read_framed(body, size, record)) {
        WEBNET_LOG(ERR_LEVEL, "handle terminate service message failure while size is invalid");
        return false;
    }
    // reason stays NONE only while every check passes; its final value becomes the single byte of
    // the reply.
    reason_t reason = reason_t::NONE;
    WEBNET_LOG(DBG_LEVEL, "handle terminate service message begin");
    webnet_connection_data_t* data = connection_data(connection);
    const uint32_t exchange_key = data != nullptr ? data->exchange_key : 0;
    const uint32_t access_key = data != nullptr ? data->access_key : 0;
    // Any access type other than OPEN needs a nonzero exchange key in the connection data.
    if (record.access_type != access_t::OPEN && exchange_key == 0) {
        WEBNET_LOG(ERR_LEVEL, "handle terminate service message failure while exchange key is (%u)",
                   exchange_key);
        reason = reason_t::FAILURE;
    }
    // A connection that already has an access key skips authentication. Otherwise the
    // record.length bytes after the header are checked and may set reason, and the online key and
    // permissions obtained are discarded.
    if (access_key == 0) {
        std::string online_key;
        online_switch_t permissions;
        if (!authenticate_test(record.access_type, reinterpret_cast<const char*>(body + sizeof(record)),
                               record.length, exchange_key, reason, online_key, permissions)) {
            WEBNET_LOG(ERR_LEVEL, "handle terminate service message failure while authenticate test failure");
        }
    }
    // The capture host terminates only when no check failed; its refusal, or its absence, becomes
    // FAILURE.
    if (reason == reason_t::NONE) {
        if (service_ != nullptr && service_->do_terminate_service()) {
            WEBNET_LOG(DBG_LEVEL, "handle terminate service message success while access key is (%u)",
                       access_key);
        } else {
            WEBNET_LOG(ERR_LEVEL, "handle terminate service message failure while access key is (%u)",
                       access_key);
            reason = reason_t::FAILURE;
        }
    }
    WEBNET_LOG(DBG_LEVEL, "handle terminate service message end");
    // The reply is the request header with length 1, followed by the reason byte.
    record.length = 1;
    record.encode();
    const uint8_t reason_byte = static_cast<uint8_t>(reason);
    if (!send_data(connection, type, &record, sizeof(record), &reason_byte, sizeof(reason_byte))) {
        WEBNET_LOG(ERR_LEVEL, "handle terminate service message failure while send data failed");
        return false;
    }
    return true;
}

WEBNET_INSTANTIATE_HANDLER(handle_capture_start_message)
WEBNET_INSTANTIATE_HANDLER(handle_capture_stop_message)
WEBNET_INSTANTIATE_HANDLER(handle_data_start_message)
WEBNET_INSTANTIATE_HANDLER(handle_data_stop_message)
WEBNET_INSTANTIATE_HANDLER(handle_kick_out_controller_message)
WEBNET_INSTANTIATE_HANDLER(handle_terminate_service_message)
