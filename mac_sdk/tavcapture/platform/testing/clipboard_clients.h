/*
 * Test X clients that use the CLIPBOARD selection. Client opens a connection with a 1x1 window,
 * interns the atoms it needs and polls for events up to a deadline. Reader requests a conversion,
 * waits for SelectionNotify and reads the property, following an INCR transfer by collecting a
 * part at each new property value until an empty one arrives. Owner claims the selection and
 * serves requests on its own thread: it answers TARGETS and sends the text whole or, when it
 * exceeds the largest request, announces INCR and then writes a part each time the requestor
 * deletes the property.
 */
#ifndef TAVCAPTURE_PLATFORM_TESTING_CLIPBOARD_CLIENTS_H
#define TAVCAPTURE_PLATFORM_TESTING_CLIPBOARD_CLIENTS_H

// Other clients of an X server that copy and paste through the CLIPBOARD,
// as applications do.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "test_support/wait_limits.h"

// A client of the test's X server with a window of its own.
class Client {
public:
    // Members are initialised in declaration order, so display_ is open before the window is
    // created and the atoms are interned.
    explicit Client(const std::string& name)
        : display_(XOpenDisplay(name.c_str())),
          window_(XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0)),
          clipboard_(atom("CLIPBOARD")),
          utf8_string_(atom("UTF8_STRING")),
          targets_(atom("TARGETS")),
          incr_(atom("INCR")) {
        // Lets Reader see PropertyNotify on its window when increments arrive.
        XSelectInput(display_, window_, PropertyChangeMask);
        XSync(display_, False);
    }
    virtual ~Client() { XCloseDisplay(display_); }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

protected:
    // The next event of that type for our window, or of any window when
    // `window` is None, within the wait.
    bool next_event(int type, Window window, XEvent& event,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS))) {
        // Checks the queue without blocking, then waits up to 20 ms on the connection's socket, so
        // the wait ends soon after the deadline.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (window != None ? XCheckTypedWindowEvent(display_, window, type, &event)
                               : XCheckTypedEvent(display_, type, &event)) {
                return true;
            }
            pollfd wait{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&wait, 1, 20);
        }
        return false;
    }

    Display* const display_;
    const Window window_;
    const Atom clipboard_, utf8_string_, targets_, incr_;
};

// Pastes from the CLIPBOARD as an application would, increments included.
class Reader : public Client {
public:
    using Client::Client;

    // The selection converted to `target`; false when it was refused.
    bool paste(Atom target, Atom& type, std::string& data, bool& increments) {
        const Atom property = atom("PASTED");
        // Asks the owner to write the converted selection to PASTED on window_ and then send
        // SelectionNotify.
        XConvertSelection(display_, clipboard_, target, property, window_, CurrentTime);
        XEvent event;
        // A property of None is the owner's refusal.
        if (!next_event(SelectionNotify, window_, event) || event.xselection.property == None ||
            !take(property, type, data)) {
            return false;
        }
        // With INCR, data so far holds only the announced size; the contents follow in parts.
        increments = type == incr_;
        if (!increments) {
            return true;
        }
        // take deleted the INCR property, which is the owner's cue to write the first part.
        data.clear();
        while (next_event(PropertyNotify, window_, event)) {
            std::string part;
            if (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue ||
                !take(property, type, part)) {
                continue;  // not an increment, or one already taken
            }
            // An empty part ends the transfer.
            if (part.empty()) {
                return true;
            }
            data += part;
        }
        // Running out of time mid-transfer counts as failure.
        return false;
    }
    bool paste_text(std::string& text, bool& increments) {
        Atom type = None;
        return paste(utf8_string_, type, text, increments) && type == utf8_string_;
    }
    std::vector<Atom> targets() {
        Atom type = None;
        std::string data;
        bool increments = false;
        if (!paste(targets_, type, data, increments) || type != XA_ATOM) {
            return {};
        }
        const Atom* atoms = reinterpret_cast<const Atom*>(data.data());
        // Atoms arrive as format-32 items, which take stores as longs; two targets with 8-byte
        // longs give 16 bytes, so 2 atoms.
        return std::vector<Atom>(atoms, atoms + data.size() / sizeof(Atom));
    }
    Atom utf8_string() const { return utf8_string_; }

private:
    // Reads and deletes the property; false when it is not there.
    bool take(Atom property, Atom& type, std::string& data) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* bytes = nullptr;
        // Reads up to 1<<24 32-bit units and deletes the property, which in an INCR transfer asks
        // for the next part.
        if (XGetWindowProperty(display_, window_, property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                               &items, &after, &bytes) != Success ||
            type == None) {
            return false;
        }
        // Xlib returns format-32 data as longs, so 32-bit items take sizeof(long) bytes each; 8-
        // and 16-bit items take 1 and 2.
        const size_t item_size = format == 32 ? sizeof(long) : size_t(format / 8);
        data.assign(reinterpret_cast<const char*>(bytes), items * item_size);
        XFree(bytes);
        return true;
    }
};

// How a copying client answers for its contents: as UTF-8 text, as Latin-1
// text only, as a PNG picture only, or not at all.
enum class serve_t { utf8, latin1_only, png_only, silent };

// Copies a text to the CLIPBOARD and serves it from a thread of its own,
// in increments when it is larger than one request may be.
class Owner : public Client {
public:
    Owner(const std::string& name, std::string text, serve_t serve = serve_t::utf8)
        : Client(name),
          text_(std::move(text)),
          serve_(serve),
          largest_(XMaxRequestSize(display_) * 4 - 64),
          transfer_{None, None, 0},
          stopping_(false) {
        // XSync makes the claim reach the server before the constructor returns and the serving
        // thread starts.
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread(&Owner::run, this);
    }
    ~Owner() override {
        // run checks stopping_ at least every 20 ms or so, so the join ends soon.
        stopping_ = true;
        thread_.join();
    }

private:
    struct transfer_t {
        Window requestor;
        Atom property;
        size_t sent;
    };

    void run() {
        while (!stopping_) {
            XEvent event;
            // The short wait keeps the loop checking stopping_ and the increment's PropertyNotify
            // events.
            if (next_event(SelectionRequest, None, event, std::chrono::milliseconds(20))) {
                answer(event.xselectionrequest);
            }
            while (XCheckTypedEvent(display_, PropertyNotify, &event)) {
                const XPropertyEvent& property = event.xproperty;
                if (property.window == transfer_.requestor && property.atom == transfer_.property &&
                    property.state == PropertyDelete) {
                    // Each deletion by the requestor gets the next part: a 300000-byte text goes
                    // as four parts of 65536, then 37856, then an empty part, after which
                    // requestor becomes None and later deletions are ignored.
                    const size_t size = std::min<size_t>(65536, text_.size() - transfer_.sent);
                    change(transfer_.requestor, transfer_.property, utf8_string_,
                           text_.data() + transfer_.sent, size);
                    transfer_.sent += size;
                    transfer_.requestor = size == 0 ? None : transfer_.requestor;
                }
            }
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        // No reply at all: a reader's wait runs out.
        if (serve_ == serve_t::silent) {
            return;
        }
        const Atom text_type = serve_ == serve_t::utf8          ? utf8_string_
                               : serve_ == serve_t::latin1_only ? XA_STRING
                                                                : atom("image/png");
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property;
        // TARGETS is answered with two format-32 atoms, TARGETS and the one type served.
        if (request.target == targets_) {
            const Atom targets[] = {targets_, text_type};
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), 2);
        } else if (request.target == text_type && text_.size() > largest_) {
            // Selecting property changes on the requestor's window lets run see it delete the
            // property.
            XSelectInput(display_, request.requestor, PropertyChangeMask);
            const long size = long(text_.size());
            XChangeProperty(display_, request.requestor, request.property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            // Only one transfer is tracked; a new INCR request replaces the old one.
            transfer_ = transfer_t{request.requestor, request.property, 0};
        } else if (request.target == text_type) {
            change(request.requestor, request.property, text_type, text_.data(), text_.size());
        } else {
            // A target that is not served is refused with a property of None.
            reply.property = None;
        }
        // Sent after the property is written, so the reader finds it when SelectionNotify arrives.
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    void change(Window window, Atom property, Atom type, const char* data, size_t size) {
        XChangeProperty(display_, window, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data), int(size));
        XFlush(display_);
    }

    const std::string text_;
    const serve_t serve_;
    const size_t largest_;
    transfer_t transfer_;
    std::atomic<bool> stopping_;
    std::thread thread_;
};

#endif
