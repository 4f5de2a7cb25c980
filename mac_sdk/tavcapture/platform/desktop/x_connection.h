#ifndef TAVCAPTURE_PLATFORM_DESKTOP_X_CONNECTION_H
#define TAVCAPTURE_PLATFORM_DESKTOP_X_CONNECTION_H

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace Platform {

// One connection to an X server, used by one thread at a time. A refused
// request never ends the process, nor does a lost connection: its calls
// then do nothing and `alive` turns false.
class XConnection {
public:
    // `name` empty takes DISPLAY. Null with the reason when the server
    // cannot be reached.
    static std::unique_ptr<XConnection> open(const std::string& name, std::string& error);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    bool alive() const { return alive_; }
    // Whether the server has the extension, and where its events start.
    // Asked of the server directly: an extension's library asked about an
    // extension the server lacks keeps data for the connection past its end.
    bool has_extension(const char* name, int* event_base = nullptr) const;
    // Sends the requests and waits for the server; false when it refused
    // any of them or the connection is lost.
    bool checked(const std::function<void()>& requests);

private:
    explicit XConnection(Display* display);
    static void lost(Display* display, void* connection);

    Display* const display_;
    std::atomic<bool> alive_;
};

// Whether the server that `name` (empty: DISPLAY) names answers.
bool x_server_reachable(const std::string& name);

}  // namespace Platform

#endif
