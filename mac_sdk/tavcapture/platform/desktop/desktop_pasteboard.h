#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_PASTEBOARD_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_PASTEBOARD_H

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/wake_pipe.h"
#include "platform/desktop/x_connection.h"
#include "platform/pasteboard.h"
#include "thread/mutex.h"

namespace Platform {

// The X server's CLIPBOARD selection, as UTF8_STRING text. A hidden window
// on a connection of its own owns it and reads it; a thread of its own
// serves other clients and follows who owns it (XFixes), so the change
// count grows when another client takes the selection and once for each of
// our own clears. Texts larger than one transfer go in increments (INCR)
// both ways; every wait for another client is bounded.
class DesktopPasteboard : public Pasteboard {
public:
    // Texts up to this many bytes go in one property, larger ones in
    // increments of it.
    static constexpr size_t TRANSFER_BYTES = 65536;
    // How long another client may take to answer one step of a transfer.
    static constexpr std::chrono::milliseconds ANSWER_WAIT{2000};

    // Null with the reason when the server cannot be reached.
    static std::shared_ptr<DesktopPasteboard> create(const std::string& x_display, std::string& error,
                                                     std::chrono::milliseconds answer_wait = ANSWER_WAIT);
    ~DesktopPasteboard() override;
    DesktopPasteboard(const DesktopPasteboard&) = delete;
    DesktopPasteboard& operator=(const DesktopPasteboard&) = delete;

    int64_t change_count() override;
    bool has_text() override;
    bool text(std::string& text) override;
    void clear() override;
    bool write_text(const std::string& text) override;

private:
    using clock = std::chrono::steady_clock;
    // A text served in increments to one requestor.
    struct transfer_t {
        Window requestor;
        Atom property;
        std::shared_ptr<const std::string> text;
        size_t sent;
        clock::time_point deadline;
    };

    DesktopPasteboard(std::unique_ptr<XConnection> connection, std::chrono::milliseconds answer_wait);
    // Runs the job on the selection thread and gives its result.
    bool call(const std::function<bool()>& job);
    void run();

    // On the selection thread only, from here on.
    // Waits up to `timeout_ms` (-1: no limit) for events, and for jobs when
    // `with_jobs`, unless events have arrived; then handles them.
    void pump(int timeout_ms, bool with_jobs);
    // Pumps until `done` holds; false when the wait for another client ran out.
    bool wait_for(const std::function<bool()>& done);
    void handle(XEvent& event);
    void serve(const XSelectionRequestEvent& request);
    void send_increment(transfer_t& transfer);
    void drop_stale_transfers();
    Time server_time();
    bool take_ownership();
    // The selection converted to `target`; false when refused or not answered.
    bool convert(Atom target, Atom& type, std::vector<unsigned char>& data);
    bool read_property(Atom& type, std::vector<unsigned char>& data);

    const std::chrono::milliseconds answer_wait_;
    const std::unique_ptr<XConnection> connection_;
    Display* const display_;
    Window window_;
    const Atom clipboard_, utf8_string_, targets_, timestamp_, incr_, transfer_, stamp_;
    int xfixes_event_base_;
    bool xfixes_;
    std::atomic<int64_t> change_count_;

    // Guards jobs_ and stopping_.
    Pivrel::Mutex mutex_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_);
    // Written to tell the selection thread of a job.
    WakePipe wake_pipe_;

    // Since when we own the selection, and our text (null: none).
    Time owned_since_;
    std::shared_ptr<const std::string> text_;
    std::list<transfer_t> transfers_;
    // What the events of a conversion or a time stamp have told so far.
    bool notified_;
    Atom notified_property_;
    bool new_value_;
    Time stamp_time_;
    bool stamped_;

    std::thread thread_;
};

}  // namespace Platform

#endif
