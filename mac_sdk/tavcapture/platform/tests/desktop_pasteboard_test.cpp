// test-labels: tsan
// The desktop pasteboard against other clients of an X server of the test's own.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/desktop/desktop_pasteboard.h"
#include "platform/platform.h"
#include "test_support/private_x_server.h"

namespace {

using namespace std::chrono_literals;
using Platform::DesktopPasteboard;

// A client of the test's X server with a window of its own.
class Client {
public:
    explicit Client(const std::string& name)
        : display_(XOpenDisplay(name.c_str())),
          window_(XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0)),
          clipboard_(atom("CLIPBOARD")),
          utf8_string_(atom("UTF8_STRING")),
          targets_(atom("TARGETS")),
          incr_(atom("INCR")) {
        XSelectInput(display_, window_, PropertyChangeMask);
        XSync(display_, False);
    }
    virtual ~Client() { XCloseDisplay(display_); }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

protected:
    // The next event of that type for our window, or of any window when
    // `window` is None, within the wait.
    bool next_event(int type, Window window, XEvent& event,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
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
        XConvertSelection(display_, clipboard_, target, property, window_, CurrentTime);
        XEvent event;
        if (!next_event(SelectionNotify, window_, event) || event.xselection.property == None ||
            !take(property, type, data)) {
            return false;
        }
        increments = type == incr_;
        if (!increments) {
            return true;
        }
        data.clear();
        while (next_event(PropertyNotify, window_, event)) {
            std::string part;
            if (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue ||
                !take(property, type, part)) {
                continue;  // not an increment, or one already taken
            }
            if (part.empty()) {
                return true;
            }
            data += part;
        }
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
        return std::vector<Atom>(atoms, atoms + data.size() / sizeof(Atom));
    }
    Atom utf8_string() const { return utf8_string_; }

private:
    // Reads and deletes the property; false when it is not there.
    bool take(Atom property, Atom& type, std::string& data) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* bytes = nullptr;
        if (XGetWindowProperty(display_, window_, property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                               &items, &after, &bytes) != Success ||
            type == None) {
            return false;
        }
        const size_t item_size = format == 32 ? sizeof(long) : size_t(format / 8);
        data.assign(reinterpret_cast<const char*>(bytes), items * item_size);
        XFree(bytes);
        return true;
    }
};

// How a copying client answers for its text.
enum class serve_t { utf8, latin1_only, silent };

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
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread(&Owner::run, this);
    }
    ~Owner() override {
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
            if (next_event(SelectionRequest, None, event, 20ms)) {
                answer(event.xselectionrequest);
            }
            while (XCheckTypedEvent(display_, PropertyNotify, &event)) {
                const XPropertyEvent& property = event.xproperty;
                if (property.window == transfer_.requestor && property.atom == transfer_.property &&
                    property.state == PropertyDelete) {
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
        if (serve_ == serve_t::silent) {
            return;
        }
        const Atom text_type = serve_ == serve_t::utf8 ? utf8_string_ : XA_STRING;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property;
        if (request.target == targets_) {
            const Atom targets[] = {targets_, text_type};
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), 2);
        } else if (request.target == text_type && text_.size() > largest_) {
            XSelectInput(display_, request.requestor, PropertyChangeMask);
            const long size = long(text_.size());
            XChangeProperty(display_, request.requestor, request.property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfer_ = transfer_t{request.requestor, request.property, 0};
        } else if (request.target == text_type) {
            change(request.requestor, request.property, text_type, text_.data(), text_.size());
        } else {
            reply.property = None;
        }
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

// A text of that many bytes, valid UTF-8, different at every position.
std::string text_of(size_t size) {
    std::string text = size >= 2 ? "\xC3\xA9" : "";
    for (size_t i = text.size(); i < size; ++i) {
        text.push_back(char('a' + (i * 7 + i / 26) % 26));
    }
    return text;
}

class DesktopPasteboardTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& options = {}) {
        server = std::make_unique<PrivateXServer>("640x480x24", options);
        if (!server->started()) {
            GTEST_SKIP() << "no private X server for the desktop backend: " << server->error();
        }
        Platform::Settings settings;
        settings.backend = Platform::DESKTOP_BACKEND;
        settings.x_display = server->name();
        std::string error;
        roles = Platform::create_roles(settings, error);
        ASSERT_TRUE(roles && roles->pasteboard) << error;
        reader = std::make_unique<Reader>(server->name());
    }
    Platform::Pasteboard& pasteboard() { return *roles->pasteboard; }

    // Waits for the count to reach `count`, then checks that it stays there.
    void expect_count(int64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pasteboard().change_count() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(pasteboard().change_count(), count);
    }

    std::unique_ptr<PrivateXServer> server;
    std::unique_ptr<Platform::Roles> roles;
    std::unique_ptr<Reader> reader;
};

TEST_F(DesktopPasteboardTest, TextsPassBothWaysWholeOrInIncrements) {
    start();
    // One request holds XMaxRequestSize * 4 bytes: the largest text here
    // needs increments from any client.
    for (size_t size : {size_t(5), DesktopPasteboard::TRANSFER_BYTES, DesktopPasteboard::TRANSFER_BYTES + 1,
                        size_t(1 << 20) + 3}) {
        SCOPED_TRACE(size);
        const std::string text = text_of(size);
        int64_t count = pasteboard().change_count();
        pasteboard().clear();
        ASSERT_TRUE(pasteboard().write_text(text));
        EXPECT_EQ(pasteboard().change_count(), count + 1);
        ASSERT_TRUE(pasteboard().has_text());
        std::string pasted;
        bool increments = false;
        ASSERT_TRUE(reader->paste_text(pasted, increments));
        EXPECT_TRUE(pasted == text);
        EXPECT_EQ(increments, size > DesktopPasteboard::TRANSFER_BYTES);
        expect_count(count + 1);  // our own claim is not counted again

        const std::string theirs = "Z" + text_of(size - 1);
        count = pasteboard().change_count();
        {
            Owner owner(server->name(), theirs);
            expect_count(count + 1);
            ASSERT_TRUE(pasteboard().has_text());
            std::string copied;
            ASSERT_TRUE(pasteboard().text(copied));
            EXPECT_TRUE(copied == theirs);
        }
        expect_count(count + 2);  // the owner has gone, and its text with it
        EXPECT_FALSE(pasteboard().has_text());
    }
}

TEST_F(DesktopPasteboardTest, EachClearCountsOnceAndAWriteRetakesTheSelection) {
    start();
    std::string text;
    EXPECT_FALSE(pasteboard().has_text());  // nobody owns it
    EXPECT_FALSE(pasteboard().text(text));

    const int64_t count = pasteboard().change_count();
    pasteboard().clear();
    pasteboard().clear();
    EXPECT_EQ(pasteboard().change_count(), count + 2);
    EXPECT_FALSE(pasteboard().has_text());
    EXPECT_FALSE(pasteboard().text(text));
    bool increments = false;
    EXPECT_FALSE(reader->paste_text(text, increments));
    std::vector<Atom> targets = reader->targets();
    EXPECT_FALSE(targets.empty());
    EXPECT_EQ(std::count(targets.begin(), targets.end(), reader->utf8_string()), 0);

    ASSERT_TRUE(pasteboard().write_text("ours"));
    EXPECT_EQ(pasteboard().change_count(), count + 2);
    targets = reader->targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), reader->utf8_string()), 1);

    // Written while another client owns it: taken back, counted once.
    Owner owner(server->name(), "theirs");
    expect_count(count + 3);
    ASSERT_TRUE(pasteboard().write_text("ours again"));
    EXPECT_EQ(pasteboard().change_count(), count + 4);
    ASSERT_TRUE(reader->paste_text(text, increments));
    EXPECT_EQ(text, "ours again");
    expect_count(count + 4);
}

TEST_F(DesktopPasteboardTest, ContentsThatAreNotUtf8TextAreNoText) {
    start();
    struct case_t {
        const char* name;
        std::string text;
        serve_t serve;
        bool has_text;
    };
    const case_t cases[] = {
        {"Latin-1 only", "caf\xE9", serve_t::latin1_only, false},
        {"malformed UTF-8", "caf\xC3\x28", serve_t::utf8, true},
        {"an owner that never answers", "silent", serve_t::silent, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t count = pasteboard().change_count();
        auto owner = std::make_unique<Owner>(server->name(), c.text, c.serve);
        expect_count(count + 1);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(pasteboard().has_text(), c.has_text);
        std::string text = "kept";
        EXPECT_FALSE(pasteboard().text(text));
        EXPECT_EQ(text, "kept");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);  // each wait is bounded
        owner.reset();
        expect_count(count + 2);
    }
}

TEST_F(DesktopPasteboardTest, ALostServerLeavesNothingWaiting) {
    start();
    ASSERT_TRUE(pasteboard().write_text("ours"));
    reader.reset();
    server.reset();
    std::string text;
    EXPECT_FALSE(pasteboard().has_text());
    EXPECT_FALSE(pasteboard().text(text));
    EXPECT_FALSE(pasteboard().write_text("again"));
    roles.reset();  // returns, although the selection's thread saw the loss
}

}  // namespace
