/*
 * Keeps the registered display reconfiguration callbacks and hands notices to them. Registration
 * changes are guarded by mutex_, while deliver holds delivery_ across a whole batch and calls each
 * callback from a copy of the list taken under mutex_, so a callback may add or remove
 * registrations. remove also takes delivery_ first, so it waits while another thread delivers.
 */
#include "platform/src/reconfiguration_callbacks.h"

#include <algorithm>

namespace Platform {

// A linear search keeps one notice per display in first-seen order; adding flags 4 to a display
// that already holds 1 leaves that one notice with 5.
void add_notice_flags(std::vector<display_notice_t>& notices, display_id_t display, uint32_t flags) {
    for (display_notice_t& notice : notices) {
        if (notice.first == display) {
            notice.second |= flags;
            return;
        }
    }
    notices.emplace_back(display, flags);
}

bool ReconfigurationCallbacks::add(display_reconfiguration_callback_t callback, void* user) {
    Pivrel::MutexLock lock(mutex_);
    const callback_t entry(callback, user);
    // A null callback, or a (callback, user) pair already present, is refused; the same callback
    // with another user pointer is a separate entry.
    if (callback == nullptr || std::find(callbacks_.begin(), callbacks_.end(), entry) != callbacks_.end()) {
        return false;
    }
    callbacks_.push_back(entry);
    return true;
}

bool ReconfigurationCallbacks::remove(display_reconfiguration_callback_t callback, void* user) {
    // Taken before mutex_, as deliver takes them, so the two locks are always taken in the same
    // order.
    std::lock_guard<std::recursive_mutex> order(delivery_);
    Pivrel::MutexLock lock(mutex_);
    auto found = std::find(callbacks_.begin(), callbacks_.end(), callback_t(callback, user));
    if (found == callbacks_.end()) {
        return false;
    }
    callbacks_.erase(found);
    return true;
}

void ReconfigurationCallbacks::deliver_change(const std::vector<display_notice_t>& notices) {
    // For notices on displays A then B this yields A-begin, B-begin, A, B.
    std::vector<display_notice_t> all;
    for (const display_notice_t& notice : notices) {
        all.emplace_back(notice.first, DISPLAY_BEGIN_CONFIGURATION);
    }
    all.insert(all.end(), notices.begin(), notices.end());
    deliver(all);
}

void ReconfigurationCallbacks::deliver(const std::vector<display_notice_t>& notices) {
    std::lock_guard<std::recursive_mutex> order(delivery_);
    for (const display_notice_t& notice : notices) {
        // The list is copied anew for each notice, so a registration changed by a callback takes
        // effect from the next notice on.
        std::vector<callback_t> callbacks;
        {
            Pivrel::MutexLock lock(mutex_);
            callbacks = callbacks_;
        }
        for (const callback_t& callback : callbacks) {
            callback.first(notice.first, notice.second, callback.second);
        }
    }
}

unsigned int ReconfigurationCallbacks::count() const {
    Pivrel::MutexLock lock(mutex_);
    return static_cast<unsigned int>(callbacks_.size());
}

}  // namespace Platform
