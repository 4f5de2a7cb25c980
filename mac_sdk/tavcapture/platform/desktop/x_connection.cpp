/*
 * Opens X connections that outlive refused requests and a lost server. Process-wide Xlib handlers
 * record each error code per thread instead of exiting, and a per-display exit handler only marks
 * the connection dead. checked() puts the caller's requests between two syncs, so an error seen
 * afterwards belongs to them.
 */
#include "platform/desktop/x_connection.h"

#include <cstdlib>
#include <mutex>

namespace Platform {

namespace {

// The last error the server sent to this thread's requests.
thread_local int last_error = Success;

int record_error(Display* /*display*/, XErrorEvent* event) {
    // Returning lets Xlib carry on; the thread that syncs in checked() receives the error and
    // reads it there.
    last_error = event->error_code;
    return 0;
}

// A lost connection is told through the exit handler of its display.
int quiet_io_error(Display* /*display*/) { return 0; }

void prepare_xlib() {
    static std::once_flag once;
    // Xlib's handlers are process-wide and XInitThreads must come before other Xlib calls, so this
    // runs once, before the first display is opened.
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&record_error);
        XSetIOErrorHandler(&quiet_io_error);
    });
}

}  // namespace

XConnection::XConnection(Display* display) : display_(display), alive_(true) {
    // When the connection breaks, Xlib calls lost with this object in place of ending the process.
    XSetIOErrorExitHandler(display_, &XConnection::lost, this);
}

XConnection::~XConnection() { XCloseDisplay(display_); }

std::unique_ptr<XConnection> XConnection::open(const std::string& name, std::string& error) {
    prepare_xlib();
    // Used only in the error text; XOpenDisplay reads DISPLAY itself when it is given null.
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) {
        error = std::string("cannot open the X display \"") + (shown != nullptr ? shown : "") + "\"";
        return nullptr;
    }
    return std::unique_ptr<XConnection>(new XConnection(display));
}

void XConnection::lost(Display* /*display*/, void* connection) {
    static_cast<XConnection*>(connection)->alive_ = false;
}

bool XConnection::has_extension(const char* name, int* event_base) const {
    int opcode = 0, first_event = 0, first_error = 0;
    const bool present = XQueryExtension(display_, name, &opcode, &first_event, &first_error) != False;
    if (event_base != nullptr) {
        *event_base = first_event;
    }
    return present;
}

bool XConnection::checked(const std::function<void()>& requests) {
    // Flushes earlier requests first, so their errors are not charged to these.
    XSync(display_, False);
    last_error = Success;
    requests();
    XSync(display_, False);
    return last_error == Success && alive_;
}

bool x_server_reachable(const std::string& name) {
    const char* display = std::getenv("DISPLAY");
    // With neither a name nor a DISPLAY, no connection is tried.
    if (name.empty() && (display == nullptr || *display == '\0')) {
        return false;
    }
    std::string error;
    return XConnection::open(name, error) != nullptr;
}

}  // namespace Platform
