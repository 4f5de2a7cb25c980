/*
 * Grabs the root window's top-left rectangle through an X shared-memory image. open connects,
 * creates an XImage of the given size whose pixels live in a fresh System V segment, and has the
 * server attach that segment. grab refills the image from the root window and returns its pixels,
 * and the destructor detaches and frees in reverse order. paint_bands draws something to grab.
 */
#include "platform/testing/bare_x_grab.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

struct BareXGrab::State {
    Display* display = nullptr;
    int width = 0, height = 0;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
};

std::unique_ptr<BareXGrab> BareXGrab::open(const std::string& x_display, int width, int height) {
    auto state = std::make_unique<State>();
    state->display = XOpenDisplay(x_display.c_str());
    if (state->display == nullptr) {
        return nullptr;
    }
    state->width = width;
    state->height = height;
    Display* display = state->display;
    const int screen = DefaultScreen(display);
    state->image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                   ZPixmap, nullptr, &state->segment, unsigned(width), unsigned(height));
    // One segment holds the whole image: 2560-byte lines and 480 rows give 1228800 bytes.
    state->segment.shmid =
        shmget(IPC_PRIVATE, size_t(state->image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
    state->segment.shmaddr = state->image->data = static_cast<char*>(shmat(state->segment.shmid, nullptr, 0));
    state->segment.readOnly = False;
    XShmAttach(display, &state->segment);
    // The server attaches before the segment is marked for removal; once marked, the segment goes
    // away after both sides detach.
    XSync(display, False);
    shmctl(state->segment.shmid, IPC_RMID, nullptr);
    return std::unique_ptr<BareXGrab>(new BareXGrab(std::move(state)));
}

BareXGrab::BareXGrab(std::unique_ptr<State> state) : state_(std::move(state)) {}

BareXGrab::~BareXGrab() {
    XShmDetach(state_->display, &state_->segment);
    XSync(state_->display, False);
    shmdt(state_->segment.shmaddr);
    // The pixels belong to the detached segment, so data is nulled and XDestroyImage does not free
    // them.
    state_->image->data = nullptr;
    XDestroyImage(state_->image);
    XCloseDisplay(state_->display);
}

void BareXGrab::paint_bands() {
    Display* display = state_->display;
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    for (int x = 0; x < state_->width; x += 40) {
        // The colour of each 40-pixel band comes from its x: x=40 gives the bytes 24, 120 and 200.
        XSetForeground(display, gc,
                       0x10000u * ((x * 7) & 0xff) + 0x100u * ((x * 3) & 0xff) + ((x * 5) & 0xff));
        XFillRectangle(display, root, gc, x, 0, 40, unsigned(state_->height));
    }
    XFreeGC(display, gc);
    XSync(display, False);
}

const uint8_t* BareXGrab::grab() {
    // The returned pointer points into the segment, so the next grab overwrites what it shows.
    XShmGetImage(state_->display, DefaultRootWindow(state_->display), state_->image, 0, 0, AllPlanes);
    return reinterpret_cast<const uint8_t*>(state_->image->data);
}

int BareXGrab::stride() const { return state_->image->bytes_per_line; }
