// Media parameters, codec headers, video settings, capture restart,
// screenshot parameters and the device queries, with the updates the host
// pushes unasked. Handlers read the session's flags as they stand and call
// the capture host without the recursive mutex.

#include <mutex>

#include "connection_user_data.h"
#include "record_list.h"
#include "time/time.h"
#include "webnet_instantiate.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

// The host has at most this many displays; a longer list from a controller is
// refused rather than sized into memory.
const size_t MAX_STREAMS = 32;

// Only OFF refuses; every other switch_t value grants.
bool granted(const std::atomic<switch_t>& permission) { return permission.load() != switch_t::OFF; }

// A missing session counts as not in control, so callers may pass session_of's result unchecked.
bool in_control(const webnet_connection_t* session) {
    return session != nullptr && session->controller.load();
}

// Packs the headers into one list, giving build_header_list the Pivrel nanosecond clock as its
// time source; both the request replies and the pushed updates use it.
std::vector<unsigned char> header_list(const std::vector<std::vector<unsigned char>>& headers) {
    return build_header_list(headers, [] { return Pivrel::pivrel_ns_time(); });
}

}  // namespace

// Copies the published switch list, lengthens it and publishes the copy, all under mutex_ so two
// callers cannot publish over each other. The list only grows: with three entries and count 2
// nothing is published; with one entry and count 3 two default entries are added.
void WebnetManagerImpl::grow_switches(webnet_connection_t* session, size_t count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    switch_list_t::list_t list = session->switches.copy();
    if (list.size() < count) {
        list.resize(count);
        session->switches.publish(std::move(list));
    }
}

// Audio (12-byte records) and video (52-byte records) parameters.
template <typename Connection, typename Record, typename Reply>
bool WebnetManagerImpl::handle_params_message(const std::shared_ptr<Connection>& connection,
                                              const unsigned char* body, unsigned int size, const char* name,
                                              bool (WebnetServiceBase::*apply)(std::vector<Record>&),
                                              Reply reply) {
    // Only a body that is not a whole array of Record fails the call; every later refusal is
    // logged and still answered. For instance a 36-byte audio body is read as three 12-byte
    // records. apply takes the records by reference, so the reply carries them as the service left
    // them.
    if (!is_record_array(size, sizeof(Record))) {
        WEBNET_LOG(ERR_LEVEL, "handle %s message failure while size is invalid", name);
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle %s message begin", name);
    std::vector<Record> records = read_records<Record>(body, size);
    webnet_connection_t* session = session_of(connection);
    // A session that is missing or not all_enable is refused before the record count is looked at,
    // and the host is called only when both checks pass.
    if (session == nullptr || !session->all_enable()) {
        WEBNET_LOG(ERR_LEVEL, "handle %s message failure while connection not all enable", name);
    } else if (records.size() > MAX_STREAMS) {
        WEBNET_LOG(ERR_LEVEL, "handle %s message failure while too many records (%u)", name,
                   static_cast<unsigned int>(records.size()));
    } else if (service_ == nullptr || !(service_->*apply)(records)) {
        WEBNET_LOG(ERR_LEVEL, "handle %s message failure while set %s failed", name, name);
    } else {
        // After the host accepts the records, the session's switch list is grown to one entry per
        // record.
        grow_switches(session, records.size());
    }
    WEBNET_LOG(DBG_LEVEL, "handle %s message end", name);
    // The handler's result is the result of sending this reply, whether the request was accepted
    // or not.
    return reply(records);
}

template <typename Connection, typename Record>
bool WebnetManagerImpl::send_records_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                          std::vector<Record>& records, const char* name) {
    // An empty pointer is logged as an expired connection and nothing is encoded.
    if (!connection) {
        WEBNET_LOG(ERR_LEVEL, "send %s message failure while connection expired", name);
        return false;
    }
    // The records are encoded in place, so the caller's vector holds the encoded form after this
    // call.
    encode_records(records);
    if (!send_data(connection, type, records.data(), records_size(records), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "send %s message failure while send data failed", name);
        return false;
    }
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_audio_params_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* body,
                                                    unsigned int size) {
    // The reply lambda captures connection and type by reference, which holds because
    // handle_params_message calls it before returning.
    return handle_params_message(connection, body, size, "audio params",
                                 &WebnetServiceBase::do_set_audio_params,
                                 [&](std::vector<audio_params_t>& records) {
                                     return send_audio_params_data(connection, type, records);
                                 });
}

template <typename Connection>
bool WebnetManagerImpl::handle_video_params_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* body,
                                                    unsigned int size) {
    return handle_params_message(connection, body, size, "video params",
                                 &WebnetServiceBase::do_set_video_params,
                                 [&](std::vector<video_params_t>& records) {
                                     return send_video_params_data(connection, type, records);
                                 });
}

// Audio and video codec headers: fetched for a session in control only.
template <typename Connection, typename Reply>
bool WebnetManagerImpl::handle_header_message(
    const std::shared_ptr<Connection>& connection, unsigned int size, const char* name,
    bool (WebnetServiceBase::*fetch)(std::vector<std::vector<unsigned char>>&), Reply reply) {
    // The request body is ignored apart from its size, which must still be a whole array of
    // packet_data_t.
    if (!is_record_array(size, sizeof(packet_data_t))) {
        WEBNET_LOG(ERR_LEVEL, "handle %s message failure while size is invalid", name);
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle %s message", name);
    std::vector<std::vector<unsigned char>> headers;
    // A session not in control, or a run without a service, is answered with an empty header list;
    // the fetch's own result is not checked.
    if (in_control(session_of(connection)) && service_ != nullptr) {
        (service_->*fetch)(headers);
    }
    return reply(headers);
}

// Header replies go out as one list built by header_list; a null connection sends nothing.
template <typename Connection>
bool WebnetManagerImpl::send_header_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                         std::vector<std::vector<unsigned char>>& headers, const char* name) {
    if (!connection) {
        WEBNET_LOG(ERR_LEVEL, "send %s message failure while connection expired", name);
        return false;
    }
    const std::vector<unsigned char> list = header_list(headers);
    if (!send_data(connection, type, list.data(), static_cast<unsigned int>(list.size()), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "send %s message failure while send data failed", name);
        return false;
    }
    return true;
}

// The four reply senders of the parameter and header requests.
template <typename Connection>
bool WebnetManagerImpl::send_audio_params_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                               std::vector<audio_params_t>& records) {
    return send_records_data(connection, type, records, "audio params");
}

template <typename Connection>
bool WebnetManagerImpl::send_video_params_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                               std::vector<video_params_t>& records) {
    return send_records_data(connection, type, records, "video params");
}

template <typename Connection>
bool WebnetManagerImpl::send_audio_header_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                               std::vector<std::vector<unsigned char>>& headers) {
    return send_header_data(connection, type, headers, "audio header");
}

template <typename Connection>
bool WebnetManagerImpl::send_video_header_data(const std::shared_ptr<Connection>& connection, av_type_t type,
                                               std::vector<std::vector<unsigned char>>& headers) {
    return send_header_data(connection, type, headers, "video header");
}

template <typename Connection>
bool WebnetManagerImpl::handle_audio_header_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* /*body*/,
                                                    unsigned int size) {
    return handle_header_message(connection, size, "audio header", &WebnetServiceBase::do_get_audio_headers,
                                 [&](std::vector<std::vector<unsigned char>>& headers) {
                                     return send_audio_header_data(connection, type, headers);
                                 });
}

template <typename Connection>
bool WebnetManagerImpl::handle_video_header_message(const std::shared_ptr<Connection>& connection,
                                                    av_type_t type, const unsigned char* /*body*/,
                                                    unsigned int size) {
    return handle_header_message(connection, size, "video header", &WebnetServiceBase::do_get_video_headers,
                                 [&](std::vector<std::vector<unsigned char>>& headers) {
                                     return send_video_header_data(connection, type, headers);
                                 });
}

template <typename Connection>
bool WebnetManagerImpl::handle_video_settings_message(const std::shared_ptr<Connection>& connection,
                                                      av_type_t type, const unsigned char* body,
                                                      unsigned int size) {
    // Settings reach the host only from a session in control whose video permission is not OFF,
    // and only for at most MAX_STREAMS records.
    if (!is_record_array(size, sizeof(video_settings_t))) {
        WEBNET_LOG(ERR_LEVEL, "handle video settings message failure while size is invalid");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle video settings message begin");
    std::vector<video_settings_t> records = read_records<video_settings_t>(body, size);
    webnet_connection_t* session = session_of(connection);
    if (records.size() > MAX_STREAMS) {
        WEBNET_LOG(ERR_LEVEL, "handle video settings message failure while too many records (%u)",
                   static_cast<unsigned int>(records.size()));
    } else if (in_control(session) && granted(session->online_switch.video) && service_ != nullptr) {
        if (service_->do_set_video_settings(records)) {
            WEBNET_LOG(DBG_LEVEL, "handle video settings message success while access key is (%u)",
                       session->access_key);
        } else {
            WEBNET_LOG(ERR_LEVEL, "handle video settings message failure while set video settings failed");
        }
    } else {
        WEBNET_LOG(ERR_LEVEL, "handle video settings message failure while requester is not controller");
    }
    WEBNET_LOG(DBG_LEVEL, "handle video settings message end");
    encode_records(records);
    // The records are echoed, encoded in place, whether the host accepted them, refused them or
    // was never asked.
    if (!send_data(connection, type, records.data(), records_size(records), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "send video settings message failure while send data failed");
        return false;
    }
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_capture_restart_message(const std::shared_ptr<Connection>& connection,
                                                       av_type_t type, const unsigned char* body,
                                                       unsigned int size) {
    // Restarting capture needs the sole controller: an all_enable session that is a controller
    // while controller_count_ is at most one, with no more than MAX_STREAMS records. With two
    // controllers counted the request is refused and the reply carries status 1.
    if (!is_record_array(size, sizeof(video_params_t))) {
        WEBNET_LOG(ERR_LEVEL, "handle capture restart message failure while size is invalid");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle capture restart message begin");
    std::vector<video_params_t> records = read_records<video_params_t>(body, size);
    // status starts at 1 and is passed to do_capture_restart, which may set it; every refusal
    // before that call answers with 1.
    status_t status = 1;
    webnet_connection_t* session = session_of(connection);
    if (session == nullptr || !session->all_enable()) {
        WEBNET_LOG(ERR_LEVEL, "handle capture restart message failure while connection not all enable");
    } else if (!session->controller.load()) {
        WEBNET_LOG(ERR_LEVEL, "handle capture restart message failure while requester is not controller");
    } else if (controller_count_.load() > 1) {
        WEBNET_LOG(ERR_LEVEL, "handle capture restart message failure while has other controllers");
    } else if (records.size() > MAX_STREAMS) {
        WEBNET_LOG(ERR_LEVEL, "handle capture restart message failure while too many records (%u)",
                   static_cast<unsigned int>(records.size()));
    } else if (service_ == nullptr || !service_->do_capture_restart(records, status)) {
        WEBNET_LOG(ERR_LEVEL, "handle capture restart message failure while capture restart failed");
    } else {
        grow_switches(session, records.size());
    }
    WEBNET_LOG(DBG_LEVEL, "handle capture restart message end");
    // The reply is a single capture_restart_response_t holding only the status, encoded before
    // sending.
    capture_restart_response_t response{};
    response.status = status;
    response.encode();
    // Every well-sized restart request, accepted or refused, stamps last_change_time_, so the next
    // get_states call reports changed as true.
    last_change_time_.store(Pivrel::pivrel_ns_time());
    if (!send_data(connection, type, &response, sizeof(response), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle capture restart message failure while send data failed");
        return false;
    }
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_screenshot_params_message(const std::shared_ptr<Connection>& connection,
                                                         av_type_t type, const unsigned char* body,
                                                         unsigned int size) {
    // The body must be exactly one screenshot_params_t; length and flag are zeroed before the host
    // sees the record.
    if (size != sizeof(screenshot_params_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle screenshot params message failure while size is invalid");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle screenshot params message begin");
    screenshot_params_t record = read_records<screenshot_params_t>(body, size).front();
    record.length = 0;
    record.flag = 0;
    webnet_connection_t* session = session_of(connection);
    bool refused = true;
    // Only a session in control whose clip_server_to_client permission is not OFF may set the
    // parameters; the session's access key is passed with them.
    if (in_control(session) && granted(session->online_switch.clip_server_to_client) && service_ != nullptr) {
        refused = !service_->do_set_screenshot_params(record, session->access_key);
        if (refused) {
            WEBNET_LOG(ERR_LEVEL,
                       "handle screenshot params message failure while set screenshot params failed");
        }
    } else {
        WEBNET_LOG(ERR_LEVEL, "handle screenshot params message failure while requester is not controller");
    }
    // A reply goes out only when the request was refused, carrying the record with length and flag
    // zero; an accepted request sends nothing from here.
    if (refused) {
        record.encode();
        if (!send_data(connection, type, &record, sizeof(record), nullptr, 0)) {
            WEBNET_LOG(ERR_LEVEL, "handle screenshot params message failure while send data failed");
            return false;
        }
    }
    WEBNET_LOG(DBG_LEVEL, "handle screenshot params message end");
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_query_devices_message(const std::shared_ptr<Connection>& connection,
                                                     av_type_t type, const unsigned char* body,
                                                     unsigned int size) {
    // One query_devices_t is read, filled in by the host when a service is set, and sent back.
    if (size != sizeof(query_devices_t)) {
        WEBNET_LOG(ERR_LEVEL, "handle query devices message failure while size is invalid");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle query devices message begin");
    // The exact-size check leaves read_records exactly one record, so front() has an element.
    query_devices_t record = read_records<query_devices_t>(body, size).front();
    // The service's result is not checked, so the record is echoed even when the query failed.
    if (service_ != nullptr) {
        service_->do_query_devices(record);
    }
    record.encode();
    if (!send_data(connection, type, &record, sizeof(record), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle query devices message failure while send data failed");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle query devices message end");
    return true;
}

template <typename Connection>
bool WebnetManagerImpl::handle_query_resolutions_message(const std::shared_ptr<Connection>& connection,
                                                         av_type_t type, const unsigned char* body,
                                                         unsigned int size) {
    // Any whole multiple of resolution_t passes, including an empty body, which reaches the host
    // as an empty request.
    if (size % sizeof(resolution_t) != 0) {
        WEBNET_LOG(ERR_LEVEL, "handle query resolutions message failure while size is invalid");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle query resolutions message begin");
    const std::vector<resolution_t> request = read_records<resolution_t>(body, size);
    std::vector<resolution_t> reply;
    // More than MAX_STREAMS entries, or no service, leaves reply empty, and that empty reply is
    // still sent.
    if (request.size() > MAX_STREAMS) {
        WEBNET_LOG(ERR_LEVEL, "handle query resolutions message failure while too many records (%u)",
                   static_cast<unsigned int>(request.size()));
    } else if (service_ != nullptr) {
        service_->do_query_resolutions(request, reply);
    }
    encode_records(reply);
    if (!send_data(connection, type, reply.data(), records_size(reply), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle query resolutions message failure while send data failed");
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "handle query resolutions message end");
    return true;
}

WEBNET_INSTANTIATE_HANDLER(handle_audio_params_message)
WEBNET_INSTANTIATE_HANDLER(handle_video_params_message)
WEBNET_INSTANTIATE_HANDLER(handle_audio_header_message)
WEBNET_INSTANTIATE_HANDLER(handle_video_header_message)
WEBNET_INSTANTIATE_HANDLER(handle_video_settings_message)
WEBNET_INSTANTIATE_HANDLER(handle_capture_restart_message)
WEBNET_INSTANTIATE_HANDLER(handle_screenshot_params_message)
WEBNET_INSTANTIATE_HANDLER(handle_query_devices_message)
WEBNET_INSTANTIATE_HANDLER(handle_query_resolutions_message)

// ---- updates pushed by the host ----------------------------------------------------------

template <typename Record>
bool WebnetManagerImpl::send_records_update(av_type_t type,
                                            bool (WebnetServiceBase::*fetch)(std::vector<Record>&)) {
    // Nothing is sent and false is returned when there is no service, the fetch fails, or it
    // yields no records.
    std::vector<Record> records;
    if (service_ == nullptr || !(service_->*fetch)(records) || records.empty()) {
        return false;
    }
    encode_records(records);
    // The message is built once and the same buffer goes to every session send_to_sessions picks.
    std::vector<unsigned char> message;
    package_data(message, type, records.data(), records_size(records), nullptr, 0);
    // Parameter and header updates pass true as send_to_sessions' second argument; the device and
    // screen updates pass false.
    send_to_sessions(message, true);
    return true;
}

// Same path as send_records_update, but the headers are packed with header_list first; an empty
// header set sends nothing.
bool WebnetManagerImpl::send_header_update(
    av_type_t type, bool (WebnetServiceBase::*fetch)(std::vector<std::vector<unsigned char>>&)) {
    std::vector<std::vector<unsigned char>> headers;
    if (service_ == nullptr || !(service_->*fetch)(headers) || headers.empty()) {
        return false;
    }
    const std::vector<unsigned char> list = header_list(headers);
    std::vector<unsigned char> message;
    package_data(message, type, list.data(), static_cast<unsigned int>(list.size()), nullptr, 0);
    send_to_sessions(message, true);
    return true;
}

bool WebnetManagerImpl::send_audio_params_update() {
    return send_records_update(av_type_t::AUDIO_PARAMS_UPDATE, &WebnetServiceBase::do_get_audio_params);
}

bool WebnetManagerImpl::send_video_params_update() {
    return send_records_update(av_type_t::VIDEO_PARAMS_UPDATE, &WebnetServiceBase::do_get_video_params);
}

bool WebnetManagerImpl::send_audio_header_update() {
    return send_header_update(av_type_t::AUDIO_HEADER_UPDATE, &WebnetServiceBase::do_get_audio_headers);
}

bool WebnetManagerImpl::send_video_header_update() {
    return send_header_update(av_type_t::VIDEO_HEADER_UPDATE, &WebnetServiceBase::do_get_video_headers);
}

// Unlike the request handler, this update depends on do_query_devices succeeding: its failure
// sends nothing and returns false.
bool WebnetManagerImpl::send_query_devices_update() {
    query_devices_t record{};
    if (service_ == nullptr || !service_->do_query_devices(record)) {
        return false;
    }
    record.encode();
    std::vector<unsigned char> message;
    package_data(message, av_type_t::QUERY_DEVICES_UPDATE, &record, sizeof(record), nullptr, 0);
    send_to_sessions(message, false);
    return true;
}

// Needs no service: the screen value is encoded and pushed, and the call returns true whatever
// send_to_sessions does.
bool WebnetManagerImpl::send_mobile_switch_screen(screen_type_t screen) {
    // record is zero-initialised, so every field other than screen is sent as zero.
    mobile_switch_screen_t record{};
    record.screen = screen;
    record.encode();
    std::vector<unsigned char> message;
    package_data(message, av_type_t::MOBILE_SWITCH_SCREEN, &record, sizeof(record), nullptr, 0);
    send_to_sessions(message, false);
    return true;
}
