// Bandwidth probing: a controller asks for a stream of probes of a given
// size and rate; the probe thread sends them on its session's main channel,
// each stamped with its send time.

#include <cstring>
#include <mutex>

#include "connection_user_data.h"
#include "time/time.h"
#include "webnet_instantiate.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

const uint64_t MAX_PROBE_WAIT_NS = 1000000000ULL;
// How long an idle probe thread sleeps at most; a request wakes it at once.
const std::chrono::milliseconds IDLE_WAIT(1000);
const size_t PROBE_HEADER_SIZE = 1 + sizeof(bandwidth_detect_t);

}  // namespace

template <typename Connection>
bool WebnetManagerImpl::handle_bandwidth_detect_message(const std::shared_ptr<Connection>& connection,
                                                        av_type_t type, const unsigned char* body,
                                                        unsigned int size) {
    bandwidth_detect_t record{};
    if (size != sizeof(record)) {
        WEBNET_LOG(ERR_LEVEL, "handle bandwidth detect message failure while size is invalid");
        return false;
    }
    std::memcpy(&record, body, sizeof(record));
    record.decode();
    if (record.size > WebnetDetector::MAX_PROBE_SIZE) {
        WEBNET_LOG(ERR_LEVEL, "handle bandwidth detect message failure while size is invalid");
        return false;
    }
    uint32_t access_key = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (const webnet_connection_t* session = session_of(connection)) {
            access_key = session->access_key;
        }
    }
    const bool start = record.start != 0;
    if (access_key != 0 && detector_.add_bandwidth_detect(access_key, record) && start) {
        return true;  // probes follow, no reply
    }
    // Stopped (1), or no session or a start refused (0).
    record.size = 0;
    record.result = access_key != 0 && !start ? 1 : 0;
    record.encode();
    if (!send_data(connection, type, &record, sizeof(record), nullptr, 0)) {
        WEBNET_LOG(ERR_LEVEL, "handle bandwidth detect message failure while send data failed");
        return false;
    }
    return true;
}

void WebnetManagerImpl::handle_webnet_detect_thread() {
    WEBNET_LOG(DBG_LEVEL, "handle webnet detect thread begin");
    std::vector<unsigned char> message;  // only grows; the filler stays zero
    std::vector<webnet_connection_t*> sessions;
    while (running_) {
        WebnetDetector::detect_map_t& schedules = detector_.get_webnet_detect_map();
        if (schedules.empty()) {
            detector_.wait_for_request(IDLE_WAIT);
            continue;
        }
        // Half the time to the nearest due probe, so none is sent late by
        // much; nothing while a schedule is behind.
        Pivrel::pivrel_ns_sleep(send_probes(schedules, sessions, message) >> 1);
    }
    WEBNET_LOG(DBG_LEVEL, "handle webnet detect thread end");
}

uint64_t WebnetManagerImpl::send_probes(WebnetDetector::detect_map_t& schedules,
                                        std::vector<webnet_connection_t*>& sessions,
                                        std::vector<unsigned char>& message) {
    uint64_t wait = MAX_PROBE_WAIT_NS;
    sessions.clear();
    get_fast_webnet_connection(sessions);
    size_t kept = 0;
    // One probe per session per pass. Access keys never change, so reading
    // them from the snapshot needs no lock.
    for (webnet_connection_t* session : sessions) {
        auto found = session != nullptr ? schedules.find(session->access_key) : schedules.end();
        if (found == schedules.end()) {
            continue;
        }
        webnet_detect_t& schedule = found->second;
        const uint64_t now = Pivrel::pivrel_ns_time();
        if (!schedule.advance(now, wait)) {
            ++kept;
            continue;
        }
        const size_t length = PROBE_HEADER_SIZE + schedule.probe.size;
        if (message.size() < length) {
            message.resize(length, 0);
        }
        bandwidth_detect_t probe = schedule.probe;
        probe.time = now;
        if (++schedule.sent >= schedule.total) {
            schedules.erase(found);  // the last probe still goes out
        } else {
            ++kept;
        }
        probe.encode();
        message[0] = static_cast<unsigned char>(av_type_t::BANDWIDTH_DETECT);
        std::memcpy(&message[1], &probe, sizeof(probe));
        session->send_data(channel_t::MAIN, message.data(), static_cast<unsigned int>(length));
    }
    if (kept < schedules.size()) {
        std::vector<uint32_t> live_keys;
        for (const webnet_connection_t* session : sessions) {
            if (session != nullptr) {
                live_keys.push_back(session->access_key);
            }
        }
        WebnetDetector::keep_only(schedules, live_keys);
    }
    return wait;
}

WEBNET_INSTANTIATE_HANDLER(handle_bandwidth_detect_message)
