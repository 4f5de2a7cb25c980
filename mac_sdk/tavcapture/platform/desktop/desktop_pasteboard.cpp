/*
 * Keeps the X CLIPBOARD selection as UTF-8 text by owning it from a hidden window or asking its
 * current owner for it. Public calls queue a job and wait while one selection thread runs it; the
 * same thread pumps X events in between. A conversion or a timestamp waits on events through
 * wait_for, which pumps nested and so keeps serving other clients meanwhile. Large texts go in
 * INCR steps in both directions: served ones are tracked in transfers_ until the requestor
 * finishes or its deadline passes. change_count_ grows from XFixes owner notices and from each
 * ownership we take.
 */
#include "platform/desktop/desktop_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <future>

#include "charset/charset.h"

namespace Platform {

constexpr std::chrono::milliseconds DesktopPasteboard::ANSWER_WAIT;

// The connection is opened first, so a server that cannot be reached reports through `error`
// before any window or thread exists.
std::shared_ptr<DesktopPasteboard> DesktopPasteboard::create(const std::string& x_display, std::string& error,
                                                             std::chrono::milliseconds answer_wait) {
    std::unique_ptr<XConnection> connection = XConnection::open(x_display, error);
    if (!connection) {
        return nullptr;
    }
    std::shared_ptr<DesktopPasteboard> pasteboard(new DesktopPasteboard(std::move(connection), answer_wait));
    // The constructor starts the thread only with a usable pipe, so refusing here means no
    // returned object ever has call() waiting on a thread that does not run.
    if (!pasteboard->wake_pipe_.usable()) {
        error = "cannot make a pipe for the pasteboard";
        return nullptr;
    }
    return pasteboard;
}

DesktopPasteboard::DesktopPasteboard(std::unique_ptr<XConnection> connection,
                                     std::chrono::milliseconds answer_wait)
    : answer_wait_(answer_wait),
      connection_(std::move(connection)),
      display_(connection_->display()),
      window_(XCreateSimpleWindow(display_, connection_->root(), -1, -1, 1, 1, 0, 0, 0)),
      clipboard_(XInternAtom(display_, "CLIPBOARD", False)),
      utf8_string_(XInternAtom(display_, "UTF8_STRING", False)),
      targets_(XInternAtom(display_, "TARGETS", False)),
      timestamp_(XInternAtom(display_, "TIMESTAMP", False)),
      incr_(XInternAtom(display_, "INCR", False)),
      transfer_(XInternAtom(display_, "PASTEBOARD_TRANSFER", False)),
      stamp_(XInternAtom(display_, "PASTEBOARD_TIME", False)),
      xfixes_event_base_(0),
      xfixes_(false),
      change_count_(0),
      stopping_(false),
      owned_since_(CurrentTime),
      notified_(false),
      notified_property_(None),
      new_value_(false),
      stamp_time_(CurrentTime),
      stamped_(false) {
    // Delivers the PropertyNotify events on our own window that server_time and convert wait for.
    XSelectInput(display_, window_, PropertyChangeMask);
    xfixes_ = connection_->has_extension(XFIXES_NAME, &xfixes_event_base_);
    if (xfixes_) {
        // The owner, destroy and close notices on CLIPBOARD are what handle counts into
        // change_count_.
        XFixesSelectSelectionInput(display_, window_, clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    // Gets the server to process the window, atoms and event masks before the selection thread
    // takes the connection over.
    XSync(display_, False);
    if (wake_pipe_.usable()) {
        thread_ = std::thread(&DesktopPasteboard::run, this);
    }
}

// stopping_ is set under the lock before the wake, and run exits only once jobs_ is empty, so
// calls already queued still get their answers.
DesktopPasteboard::~DesktopPasteboard() {
    if (thread_.joinable()) {
        {
            Pivrel::MutexLock lock(mutex_);
            stopping_ = true;
        }
        wake_pipe_.wake();
        thread_.join();
    }
    if (connection_->alive()) {
        XDestroyWindow(display_, window_);
    }
}

// Atomic, so it is read directly from any thread without going through call().
int64_t DesktopPasteboard::change_count() { return change_count_; }

// Our own ownership is answered from text_; no owner means no text; any other owner is asked for
// TARGETS. read_property stores 32-bit items as longs, the size of an Atom here, so size /
// sizeof(Atom) counts the atoms.
bool DesktopPasteboard::has_text() {
    return call([this] {
        const Window owner = XGetSelectionOwner(display_, clipboard_);
        if (owner == window_ || owner == None) {
            return owner == window_ && text_ != nullptr;
        }
        Atom type = None;
        std::vector<unsigned char> data;
        if (!convert(targets_, type, data) || type != XA_ATOM) {
            return false;
        }
        const Atom* atoms = reinterpret_cast<const Atom*>(data.data());
        const size_t count = data.size() / sizeof(Atom);
        return std::find(atoms, atoms + count, utf8_string_) != atoms + count;
    });
}

// From another owner the text counts only when it comes back typed UTF8_STRING and holds valid
// UTF-8.
bool DesktopPasteboard::text(std::string& text) {
    return call([this, &text] {
        const Window owner = XGetSelectionOwner(display_, clipboard_);
        if (owner == window_ || owner == None) {
            if (owner == None || text_ == nullptr) {
                return false;
            }
            text = *text_;
            return true;
        }
        Atom type = None;
        std::vector<unsigned char> data;
        if (!convert(utf8_string_, type, data) || type != utf8_string_ ||
            !Pivrel::is_utf8(reinterpret_cast<const char*>(data.data()), data.size())) {
            return false;
        }
        text.assign(data.begin(), data.end());
        return true;
    });
}

// Leaves us as owner with no text, so has_text is then false and TARGETS offers no UTF8_STRING.
void DesktopPasteboard::clear() {
    call([this] { return take_ownership(); });
}

// Ownership is taken only when we do not hold it already, so repeated writes raise the change
// count once, not each time.
bool DesktopPasteboard::write_text(const std::string& text) {
    auto shared = std::make_shared<const std::string>(text);
    return call([this, &shared] {
        if (XGetSelectionOwner(display_, clipboard_) != window_ && !take_ownership()) {
            return false;
        }
        // Transfers already in progress hold their own pointer to the previous text and finish
        // with it.
        text_ = std::move(shared);
        return true;
    });
}

// Blocks until the selection thread has run the job. job and done are captured by reference; that
// holds because result.get() returns only after set_value. Called from the selection thread
// itself, it would wait forever.
bool DesktopPasteboard::call(const std::function<bool()>& job) {
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    {
        Pivrel::MutexLock lock(mutex_);
        jobs_.push_back([&job, &done] { done.set_value(job()); });
    }
    wake_pipe_.wake();
    return result.get();
}

// Each round drains the wake pipe, runs the queued jobs, then waits for X events, a new job or the
// nearest transfer deadline.
void DesktopPasteboard::run() {
    pthread_setname_np(pthread_self(), "pasteboard");
    while (true) {
        // Draining before the jobs are taken means a wake written after the swap stays in the pipe
        // and starts the next round.
        wake_pipe_.drain();
        std::deque<std::function<void()>> jobs;
        {
            Pivrel::MutexLock lock(mutex_);
            if (stopping_ && jobs_.empty()) {
                return;
            }
            jobs.swap(jobs_);
        }
        for (const std::function<void()>& job : jobs) {
            job();
        }
        int timeout_ms = -1;
        if (!transfers_.empty()) {
            const clock::time_point next = std::min_element(transfers_.begin(), transfers_.end(),
                                                            [](const transfer_t& a, const transfer_t& b) {
                                                                return a.deadline < b.deadline;
                                                            })
                                               ->deadline;
            // Rounds up: 3.4 ms left truncates to 3, giving 4, so the poll does not end just
            // before the deadline. One already past gives 0, which does not wait.
            timeout_ms = int(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count() + 1));
        }
        pump(timeout_ms, true);
    }
}

void DesktopPasteboard::pump(int timeout_ms, bool with_jobs) {
    const bool alive = connection_->alive();
    // Xlib may already hold events read off the socket, and polling would then sleep on them. On a
    // dead connection the -1 entry is ignored by poll.
    if ((!alive || XPending(display_) == 0) && timeout_ms != 0) {
        pollfd waits[2] = {{alive ? ConnectionNumber(display_) : -1, POLLIN, 0},
                           {wake_pipe_.fd(), POLLIN, 0}};
        ::poll(waits, with_jobs ? 2 : 1, timeout_ms);
    }
    while (connection_->alive() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
    }
    // Runs after every pump, so finished or overdue transfers are cleared even while a job waits.
    drop_stale_transfers();
}

bool DesktopPasteboard::wait_for(const std::function<bool()>& done) {
    // One deadline covers the whole wait, however many events arrive before `done` holds.
    const clock::time_point deadline = clock::now() + answer_wait_;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (!connection_->alive() || left.count() < 0) {
            return false;
        }
        // The +1 rounds up so the last millisecond is still waited for; a dead connection stops
        // the wait at the next check.
        pump(int(left.count()) + 1, false);
    }
    return true;
}

void DesktopPasteboard::handle(XEvent& event) {
    switch (event.type) {
        case SelectionRequest:
            serve(event.xselectionrequest);
            return;
        case SelectionNotify:
            // Only answers to our own requests on CLIPBOARD are kept; convert reads them.
            if (event.xselection.requestor == window_ && event.xselection.selection == clipboard_) {
                notified_ = true;
                notified_property_ = event.xselection.property;
            }
            return;
        case PropertyNotify:
            break;
        default:
            if (xfixes_ && event.type == xfixes_event_base_ + XFixesSelectionNotify) {
                const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                // Our own claims are counted when they are made.
                if (notice.selection == clipboard_ &&
                    !(notice.subtype == XFixesSetSelectionOwnerNotify && notice.owner == window_)) {
                    ++change_count_;
                }
            }
            return;
    }
    const XPropertyEvent& property = event.xproperty;
    if (property.window == window_) {
        // The empty append in server_time arrives here with the server's time.
        if (property.atom == stamp_) {
            stamp_time_ = property.time;
            stamped_ = true;
        } else if (property.atom == transfer_ && property.state == PropertyNewValue) {
            new_value_ = true;
        }
        return;
    }
    // A requestor deleting the property it was given asks for the next increment; other states are
    // ignored.
    if (property.state != PropertyDelete) {
        return;
    }
    // Only the first transfer matching the window and property advances.
    for (transfer_t& transfer : transfers_) {
        if (transfer.requestor == property.window && transfer.property == property.atom) {
            send_increment(transfer);
            break;
        }
    }
}

// Without any of the branches below, the reply goes out with property None, which refuses the
// request.
void DesktopPasteboard::serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients older than the conventions name no property.
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == clipboard_ && request.owner == window_) {
        if (request.target == targets_) {
            const Atom targets[] = {targets_, timestamp_, utf8_string_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), text_ ? 3 : 2);
            reply.property = property;
        } else if (request.target == timestamp_) {
            // Format-32 data is passed to Xlib as longs, hence the widening.
            const long since = long(owned_since_);
            XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&since), 1);
            reply.property = property;
        } else if (request.target == utf8_string_ && text_) {
            // E.g. 150000 bytes: INCR with size 150000, then 65536, 65536 and 18928 bytes, then an
            // empty increment, each after the previous is deleted.
            if (text_->size() <= TRANSFER_BYTES) {
                XChangeProperty(display_, request.requestor, property, utf8_string_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text_->data()), int(text_->size()));
            } else {
                // The requestor deletes the announcement, then each increment.
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                const long size = long(text_->size());
                XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                transfers_.push_back({request.requestor, property, text_, 0, clock::now() + answer_wait_});
            }
            reply.property = property;
        }
    }
    // Sent even for a refusal, so the requestor is not left waiting for its own timeout.
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
}

void DesktopPasteboard::send_increment(transfer_t& transfer) {
    // Once everything is sent, size is 0 and the empty property written marks the end.
    const size_t size = std::min(TRANSFER_BYTES, transfer.text->size() - transfer.sent);
    XChangeProperty(display_, transfer.requestor, transfer.property, utf8_string_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer.text->data() + transfer.sent), int(size));
    XFlush(display_);
    transfer.sent += size;
    // The empty increment ends the transfer.
    transfer.deadline = size == 0 ? clock::time_point() : clock::now() + answer_wait_;
}

void DesktopPasteboard::drop_stale_transfers() {
    const clock::time_point now = clock::now();
    for (auto transfer = transfers_.begin(); transfer != transfers_.end();) {
        if (transfer->deadline > now) {
            ++transfer;
            continue;
        }
        const Window requestor = transfer->requestor;
        transfer = transfers_.erase(transfer);
        // Our mask is removed from the requestor's window only when no other transfer still needs
        // its deletions.
        if (std::none_of(transfers_.begin(), transfers_.end(),
                         [requestor](const transfer_t& other) { return other.requestor == requestor; })) {
            XSelectInput(display_, requestor, NoEventMask);
        }
    }
}

Time DesktopPasteboard::server_time() {
    // An empty append still reports the server's time of it.
    stamped_ = false;
    XChangeProperty(display_, window_, stamp_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(display_);
    // CurrentTime when no stamp arrives within answer_wait_.
    return wait_for([this] { return stamped_; }) ? stamp_time_ : CurrentTime;
}

bool DesktopPasteboard::take_ownership() {
    const Time time = server_time();
    // Given a server timestamp rather than CurrentTime; the owner is read back because the server
    // ignores a claim whose time is older than the last change of owner.
    XSetSelectionOwner(display_, clipboard_, window_, time);
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
        return false;
    }
    // Answers TIMESTAMP requests and is dropped only by the next claim.
    owned_since_ = time;
    text_.reset();
    // Changes made before ours are counted before it, so that the count
    // read after this call already holds them.
    pump(0, false);
    ++change_count_;
    return true;
}

// Asks the owner to write the selection as `target` into transfer_ on our window, then reads it;
// an INCR answer is collected increment by increment, each step waiting at most answer_wait_.
bool DesktopPasteboard::convert(Atom target, Atom& type, std::vector<unsigned char>& data) {
    // A leftover value from an earlier conversion would otherwise be read as this one's answer.
    XDeleteProperty(display_, window_, transfer_);
    notified_ = false;
    XConvertSelection(display_, clipboard_, target, transfer_, window_, CurrentTime);
    XFlush(display_);
    if (!wait_for([this] { return notified_; }) || notified_property_ == None) {
        return false;
    }
    // Events from before the announcement was read must not count as the first increment.
    new_value_ = false;
    if (!read_property(type, data)) {
        return false;
    }
    if (type != incr_) {
        return true;
    }
    // Reading the announcement deleted it, which asks for the first increment.
    data.clear();
    while (true) {
        if (!wait_for([this] { return new_value_; })) {
            return false;
        }
        new_value_ = false;
        std::vector<unsigned char> increment;
        if (!read_property(type, increment)) {
            continue;  // told of a property already read
        }
        // An empty increment is the owner's end of the transfer.
        if (increment.empty()) {
            return true;
        }
        data.insert(data.end(), increment.begin(), increment.end());
    }
}

// False when the request fails or the property is missing. On success `type` and `data` hold the
// property, and it is deleted from our window.
bool DesktopPasteboard::read_property(Atom& type, std::vector<unsigned char>& data) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    // Its size first, then all of it, deleted as it is read.
    if (XGetWindowProperty(display_, window_, transfer_, 0, 0, False, AnyPropertyType, &type, &format, &items,
                           &after, &bytes) != Success) {
        return false;
    }
    XFree(bytes);
    bytes = nullptr;
    if (type == None ||
        XGetWindowProperty(display_, window_, transfer_, 0, long((after + 3) / 4), True, AnyPropertyType,
                           &type, &format, &items, &after, &bytes) != Success) {
        return false;
    }
    // Xlib gives 32-bit items as longs.
    const size_t item_size = format == 32 ? sizeof(long) : size_t(format / 8);
    data.assign(bytes, bytes + items * item_size);
    XFree(bytes);
    return type != None;
}

}  // namespace Platform
