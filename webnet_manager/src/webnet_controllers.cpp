// Who is in control: demotion of a session, preemption with a kick notice,
// and the gamepad count handed to the capture host. Only
// preempted_controllers takes the recursive mutex; the others run under it.

#include <cstring>

#include "time/time.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

// Expects a session whose controller flag is set, as kick_controllers checks before calling;
// controller_count_ drops by one on each call. The detail record, when present, gets the end time
// and loses in_control. The new count goes to the log and, if connected, to the service
// connection.
void WebnetManagerImpl::demote_controller(webnet_connection_t* session) {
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

// Always returns true, whether or not any session matched.
bool WebnetManagerImpl::preempted_controllers(unsigned int requester, unsigned int target) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kick_controllers(requester, target);
    return true;
}

std::vector<unsigned char> WebnetManagerImpl::kick_notice(unsigned int requester, unsigned int target) {
    kick_out_controller_t record{};
    record.access_key = requester;
    record.target_key = target;
    // length counts the one reason byte packed after the record.
    record.length = 1;
    record.encode();
    const uint8_t reason = 3;
    std::vector<unsigned char> message;
    package_data(message, av_type_t::KICK_OUT_CONTROLLER, &record, sizeof(record), &reason, sizeof(reason));
    return message;
}

void WebnetManagerImpl::kick_controllers(unsigned int requester, unsigned int target) {
    const std::vector<unsigned char> message = kick_notice(requester, target);
    const uint32_t count_before = controller_count_;
    registry_.for_each([&](webnet_connection_t* session) {
        const uint32_t key = session->access_key;
        // Skips the session unless it is targeted. Target 0 means every session, the requester
        // included; any other target picks only the session with that key; a nonzero requester
        // naming itself as target touches none. E.g. requester 5, target 7 kicks only session 7,
        // while requester 5, target 5 kicks nobody.
        if ((requester != 0 && requester == target) || (target != 0 && target != key)) {
            return;
        }
        WEBNET_LOG(DBG_LEVEL, "preempted controllers while (%u) kickout (%u)", requester, key);
        session->send_data(channel_t::MAIN, message.data(), static_cast<unsigned int>(message.size()));
        if (session->controller) {
            demote_controller(session);
        }
    });
    // Capture stops only when this call took the count from above zero to zero; a call that found
    // no controllers leaves capture alone.
    if (count_before > 0 && controller_count_ == 0 && service_ != nullptr) {
        capture_stop_t stop;
        std::memset(&stop, 0, sizeof(stop));
        service_->do_capture_stop(stop);
    }
    last_change_time_ = Pivrel::pivrel_ns_time();
}

void WebnetManagerImpl::update_gamepad_count() {
    uint32_t count = 0;
    if (recount_gamepads(count) && service_ != nullptr) {
        service_->do_set_gamepad_count(count);
    }
}

bool WebnetManagerImpl::recount_gamepads(uint32_t& count) {
    uint32_t largest = 0;
    registry_.for_each([&largest](webnet_connection_t* session) {
        if (!session->controller || session->online_switch.control == switch_t::OFF) {
            return;
        }
        auto switches = session->switches.read();
        if (!switches.empty() && switches[0].control && session->gamepad_count > largest) {
            largest = session->gamepad_count;
        }
    });
    // E.g. controllers reporting 2 and 4 gamepads give 4; if 4 was already stored this returns
    // false, and update_gamepad_count sends nothing.
    const bool changed = largest != gamepad_count_;
    gamepad_count_ = largest;
    count = largest;
    return changed;
}
