/*
 * Watches an X server's root window for changes on a thread of its own. start opens the
 * connection, checks for DAMAGE and XFIXES and builds the watcher; its constructor creates the
 * damage object and region and then starts run. run loops between reading events, looking at the
 * pointer on the timer set by watch_pointer and calling changed_, and sleeps in poll on the
 * connection and the wake pipe. read_events moves damaged rectangles into damaged_ under mutex_,
 * and take swaps them out for the caller. pointer_drawn_at hands a drawn position to the thread
 * through one atomic.
 */
#include "platform/desktop/damage_watcher.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>

namespace Platform {

// Each failing step sets the reason and returns null. A watcher is returned only when its damage
// object exists and its thread runs.
std::unique_ptr<DamageWatcher> DamageWatcher::start(const std::string& x_display, changed_t changed,
                                                    std::string& error) {
    std::unique_ptr<XConnection> connection = XConnection::open(x_display, error);
    if (!connection) {
        return nullptr;
    }
    // fixes_event_base starts at -1, which read_events takes as no XFixes events, until it is read
    // after the version queries.
    int damage_event_base = 0, fixes_event_base = -1;
    if (!connection->has_extension("DAMAGE", &damage_event_base) || !connection->has_extension("XFIXES")) {
        error = "the X server has no DAMAGE extension";
        return nullptr;
    }
    Display* display = connection->display();
    int major = 0, minor = 0;
    if (!XDamageQueryVersion(display, &major, &minor) || !XFixesQueryVersion(display, &major, &minor)) {
        error = "the X server's DAMAGE extension does not answer";
        return nullptr;
    }
    connection->has_extension("XFIXES", &fixes_event_base);
    std::unique_ptr<DamageWatcher> watcher(
        new DamageWatcher(std::move(connection), damage_event_base, fixes_event_base, std::move(changed)));
    // damage_ is 0 when the constructor's requests failed, and the thread is not joinable when the
    // wake pipe was not usable.
    if (watcher->damage_ == 0 || !watcher->thread_.joinable()) {
        error = "the X server does not report the screen's changes";
        return nullptr;
    }
    return watcher;
}

DamageWatcher::DamageWatcher(std::unique_ptr<XConnection> connection, int damage_event_base,
                             int fixes_event_base, changed_t changed)
    : connection_(std::move(connection)),
      damage_event_base_(damage_event_base),
      fixes_event_base_(fixes_event_base),
      changed_(std::move(changed)),
      damage_(0),
      region_(0),
      pointer_interval_ms_(0),
      pointer_x_(-1),
      pointer_y_(-1),
      drawn_pointer_(NO_POINTER),
      stopping_(false) {
    Display* display = connection_->display();
    const Window root = connection_->root();
    // The requests run together under checked, so an X error in any of them leaves damage_ at 0
    // and starts no thread.
    const bool made = connection_->checked([&] {
        damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
        // A new damage object holds the whole screen; whoever watches reads it all first.
        XDamageSubtract(display, damage_, None, None);
        region_ = XFixesCreateRegion(display, nullptr, 0);
        // A new cursor shape is a change when the cursor is drawn.
        XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    });
    if (!made) {
        damage_ = 0;
        return;
    }
    if (wake_pipe_.usable()) {
        thread_ = std::thread(&DamageWatcher::run, this);
    }
}

// The thread is stopped before the damage object and region are destroyed, because run and
// read_events use them. XSync sends the destroy requests before the connection is closed.
DamageWatcher::~DamageWatcher() {
    if (thread_.joinable()) {
        stopping_ = true;
        wake_pipe_.wake();
        thread_.join();
    }
    if (damage_ != 0 && connection_->alive()) {
        XDamageDestroy(connection_->display(), damage_);
        XFixesDestroyRegion(connection_->display(), region_);
        XSync(connection_->display(), False);
    }
}

std::vector<rect_t> DamageWatcher::take() {
    std::vector<rect_t> taken;
    Pivrel::MutexLock lock(mutex_);
    taken.swap(damaged_);
    return taken;
}

void DamageWatcher::watch_pointer(std::chrono::milliseconds interval) {
    // Only a changed interval wakes the thread, so that it recomputes its poll timeout. Setting
    // the same value again does nothing.
    if (pointer_interval_ms_.exchange(int64_t(interval.count())) != int64_t(interval.count())) {
        wake_pipe_.wake();
    }
}

void DamageWatcher::pointer_drawn_at(int x, int y) {
    // Both coordinates go into one atomic, so the thread always reads a matching pair; x 10, y 20
    // packs as 10 << 32 | 20. Going through uint32_t keeps a negative y from filling the high
    // half.
    drawn_pointer_ = int64_t(uint64_t(uint32_t(x)) << 32 | uint32_t(y));
}

void DamageWatcher::run() {
    pthread_setname_np(pthread_self(), "screen changes");
    Display* display = connection_->display();
    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_pipe_.fd(), POLLIN, 0}};
    auto next_pointer_look = std::chrono::steady_clock::now();
    while (!stopping_) {
        bool changed = connection_->alive() && read_events();
        const int64_t interval_ms = pointer_interval_ms_;
        int timeout_ms = -1;
        if (interval_ms > 0 && connection_->alive()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_pointer_look) {
                changed = pointer_moved() || changed;
                next_pointer_look = now + std::chrono::milliseconds(interval_ms);
            }
            // The poll waits only until the next pointer look; if that look is 30 ms ahead,
            // timeout_ms is 30. Without an interval it stays -1 and the thread waits for events or
            // a wake.
            timeout_ms =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(next_pointer_look - now).count());
        }
        if (changed) {
            changed_();
        }
        // Xlib may already hold events it read from the socket, which poll would not see, so they
        // are handled before sleeping.
        if (connection_->alive() && XPending(display) > 0) {
            continue;
        }
        // A lost connection's descriptor becomes -1, which poll ignores, so the thread then wakes
        // only for the pipe or the pointer timer.
        waits[0].fd = connection_->alive() ? ConnectionNumber(display) : -1;
        if (::poll(waits, 2, timeout_ms) > 0 && (waits[1].revents & POLLIN) != 0) {
            wake_pipe_.drain();
        }
    }
}

bool DamageWatcher::read_events() {
    Display* display = connection_->display();
    bool damaged = false, changed = false;
    // Every queued event is read in one pass, so a burst of notifications leads to one changed_
    // call.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == damage_event_base_ + XDamageNotify) {
            damaged = true;
        } else if (fixes_event_base_ >= 0 && event.type == fixes_event_base_ + XFixesCursorNotify) {
            changed = true;
        }
    }
    if (!damaged) {
        return changed;
    }
    // Taken and cleared in one request: what changes after it is reported anew.
    XDamageSubtract(display, damage_, None, region_);
    int count = 0;
    XRectangle* rectangles = XFixesFetchRegion(display, region_, &count);
    {
        Pivrel::MutexLock lock(mutex_);
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rectangles[i];
            damaged_.push_back(rect_t{double(r.x), double(r.y), double(r.width), double(r.height)});
        }
    }
    if (rectangles != nullptr) {
        XFree(rectangles);
    }
    // A report of damage already taken away brings nothing new.
    return changed || count > 0;
}

bool DamageWatcher::pointer_moved() {
    Display* display = connection_->display();
    Window root = 0, child = 0;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, connection_->root(), &root, &child, &x, &y, &window_x, &window_y, &mask)) {
        return false;
    }
    // A position given by pointer_drawn_at replaces the last-seen one, so the look compares
    // against what the last picture showed.
    const int64_t drawn = drawn_pointer_.exchange(NO_POINTER);
    if (drawn != NO_POINTER) {
        pointer_x_ = int32_t(uint32_t(uint64_t(drawn) >> 32));
        pointer_y_ = int32_t(uint32_t(drawn));
    }
    // pointer_x_ starts at -1, so the first look only records the place, unless pointer_drawn_at
    // gave one first.
    const bool moved = pointer_x_ >= 0 && (x != pointer_x_ || y != pointer_y_);
    pointer_x_ = x;
    pointer_y_ = y;
    return moved;
}

}  // namespace Platform
