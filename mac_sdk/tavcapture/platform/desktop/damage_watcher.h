#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DAMAGE_WATCHER_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DAMAGE_WATCHER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/wake_pipe.h"
#include "platform/desktop/x_connection.h"
#include "platform/display_service.h"
#include "thread/mutex.h"

namespace Platform {

// Tells when the picture of an X server's root window changes: a thread of
// its own collects the rectangles the server reports as changed (DAMAGE)
// and, while asked to, notices the pointer move or change its shape.
class DamageWatcher {
public:
    // Called on the watcher's thread after each change it noticed.
    using changed_t = std::function<void()>;

    // Null with the reason when the server cannot be reached or has no
    // DAMAGE extension.
    static std::unique_ptr<DamageWatcher> start(const std::string& x_display, changed_t changed,
                                                std::string& error);
    // Stops the thread; `changed` is not called once this returns.
    ~DamageWatcher();
    DamageWatcher(const DamageWatcher&) = delete;
    DamageWatcher& operator=(const DamageWatcher&) = delete;

    // The rectangles changed since the last call, in root-window pixels; an
    // empty list when nothing changed but the pointer.
    std::vector<rect_t> take();
    // How often the pointer's place is asked; zero stops asking.
    void watch_pointer(std::chrono::milliseconds interval);
    // The pointer's place in a picture just made: a later look that finds it
    // elsewhere is a change, even a look that is the first one.
    void pointer_drawn_at(int x, int y);
    // False once the server connection is lost; changes are not seen then.
    bool alive() const { return connection_->alive(); }

private:
    DamageWatcher(std::unique_ptr<XConnection> connection, int damage_event_base, int fixes_event_base,
                  changed_t changed);
    void run();
    // Moves what the server reported into `damaged_`; true when anything changed.
    bool read_events();
    bool pointer_moved();

    const std::unique_ptr<XConnection> connection_;
    const int damage_event_base_;
    // Where XFixes' events start; below zero without XFixes.
    const int fixes_event_base_;
    const changed_t changed_;
    unsigned long damage_;
    unsigned long region_;
    std::atomic<int64_t> pointer_interval_ms_;
    // Where the pointer was last seen; used by the thread only.
    int pointer_x_, pointer_y_;
    // Where a picture last drew it, x in the high half, y in the low; NO_POINTER
    // once the thread has taken it.
    static constexpr int64_t NO_POINTER = INT64_MIN;
    std::atomic<int64_t> drawn_pointer_;
    // Guards damaged_; nothing is called while it is held.
    Pivrel::Mutex mutex_;
    std::vector<rect_t> damaged_ GUARDED_BY(mutex_);
    // The thread waits on the connection and on this pipe, written to wake it.
    WakePipe wake_pipe_;
    std::atomic<bool> stopping_;
    std::thread thread_;
};

}  // namespace Platform

#endif
