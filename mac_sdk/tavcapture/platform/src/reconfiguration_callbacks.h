#ifndef TAVCAPTURE_PLATFORM_SRC_RECONFIGURATION_CALLBACKS_H
#define TAVCAPTURE_PLATFORM_SRC_RECONFIGURATION_CALLBACKS_H

#include <mutex>
#include <utility>
#include <vector>

#include "platform/display_service.h"
#include "thread/mutex.h"

namespace Platform {

// One display's reconfiguration notice.
using display_notice_t = std::pair<display_id_t, uint32_t>;

// Adds the flags to the display's notice, a new one when it has none.
void add_notice_flags(std::vector<display_notice_t>& notices, display_id_t display, uint32_t flags);

// The registered reconfiguration callbacks of a display service. Thread-safe.
class ReconfigurationCallbacks {
public:
    bool add(display_reconfiguration_callback_t callback, void* user);
    // Waits for a delivery in progress on another thread.
    bool remove(display_reconfiguration_callback_t callback, void* user);
    // The notices in order, each to every callback.
    void deliver(const std::vector<display_notice_t>& notices);
    // A begin notice for every display, then the notices themselves.
    void deliver_change(const std::vector<display_notice_t>& notices);
    unsigned int count() const;
    // Held by a service across a change it tells in several deliveries.
    std::recursive_mutex& order() { return delivery_; }

private:
    using callback_t = std::pair<display_reconfiguration_callback_t, void*>;

    // Guards callbacks_; no callback runs under it.
    mutable Pivrel::Mutex mutex_;
    std::vector<callback_t> callbacks_ GUARDED_BY(mutex_);
    // Held while notices are delivered, so they arrive in order and a removed
    // callback is not called afterwards; recursive, since a callback may
    // change its own registration.
    std::recursive_mutex delivery_;
};

}  // namespace Platform

#endif
