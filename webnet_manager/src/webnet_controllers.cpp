// Who is in control: demotion of a session, preemption with a kick notice,
// and the gamepad count handed to the capture host. Callers hold the
// recursive mutex or let these functions take it.

#include <cstring>

#include "time/time.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

const uint8_t KICK_NOTICE_REASON = 3;

}  // namespace

void WebnetManagerImpl::demote_controller(webnet_connection_t* session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (session->detail != nullptr) {
        session->detail->state.control_end_time = Pivrel::pivrel_ns_time();
        session->detail->in_control = false;
    }
    session->controller = false;
    const uint32_t count = --controller_count_;
    WEBNET_LOG(DBG_LEVEL, "clear controller (%u), current controller count (%u)", session->access_key, count);
    if (service_connection_) {
        service_connection_->set_connection_count(static_cast<int>(count));
    }
}

bool WebnetManagerImpl::preempted_controllers(unsigned int requester, unsigned int target) {
    kick_out_controller_t notice;
    notice.access_key = requester;
    notice.target_key = target;
    notice.length = 1;
    notice.encode();
    std::vector<unsigned char> message;
    package_data(message, av_type_t::KICK_OUT_CONTROLLER, &notice, sizeof(notice), &KICK_NOTICE_REASON, 1);

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const uint32_t count_before = controller_count_;
    for (auto& entry : connections_) {
        if ((requester != 0 && requester == target) || (target != 0 && target != entry.first)) {
            continue;
        }
        webnet_connection_t* session = entry.second;
        WEBNET_LOG(DBG_LEVEL, "preempted controllers while (%u) kickout (%u)", requester, entry.first);
        session->send_data(channel_t::MAIN, message.data(), static_cast<unsigned int>(message.size()));
        if (session->controller) {
            demote_controller(session);
        }
    }
    if (count_before > 0 && controller_count_ == 0 && service_ != nullptr) {
        capture_stop_t stop;
        std::memset(&stop, 0, sizeof(stop));
        service_->do_capture_stop(stop);
    }
    last_change_time_ = Pivrel::pivrel_ns_time();
    return true;
}

void WebnetManagerImpl::update_gamepad_count() {
    uint32_t largest = 0;
    uint32_t previous = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& entry : connections_) {
            webnet_connection_t* session = entry.second;
            if (!session->controller || session->online_switch.control == switch_t::OFF) {
                continue;
            }
            auto switches = session->switches.read();
            if (!switches.empty() && switches[0].control && session->gamepad_count > largest) {
                largest = session->gamepad_count;
            }
        }
        previous = gamepad_count_;
        gamepad_count_ = largest;
    }
    if (largest != previous && service_ != nullptr) {
        service_->do_set_gamepad_count(largest);
    }
}
