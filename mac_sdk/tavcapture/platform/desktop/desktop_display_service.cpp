#include "platform/desktop/desktop_display_service.h"

#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace Platform {

namespace {

// Change events come in bursts; the layout is read once the burst is over.
const int SETTLE_MS = 50;

const x_output_t* find_output(const x_layout_t& layout, display_id_t id) {
    for (const x_output_t& output : layout.outputs) {
        if (output.id == id) {
            return &output;
        }
    }
    return nullptr;
}

// The physical size the screen gives the part of it a display covers.
extent_t screen_share(Display* display, const rect_t& bounds) {
    const int screen = DefaultScreen(display);
    return extent_t{bounds.width * DisplayWidthMM(display, screen) / DisplayWidth(display, screen),
                    bounds.height * DisplayHeightMM(display, screen) / DisplayHeight(display, screen)};
}

x_output_t root_output(XConnection& connection) {
    Display* display = connection.display();
    const int screen = DefaultScreen(display);
    const uint32_t width = uint32_t(DisplayWidth(display, screen)),
                   height = uint32_t(DisplayHeight(display, screen));
    x_output_t root{display_id_t(connection.root()), rect_t{0, 0, double(width), double(height)}, {}, 1, {}};
    root.millimetres = screen_share(display, root.bounds);
    root.modes.push_back(display_mode_t{1, width, height, 1.0f});
    return root;
}

// The outputs driven by a CRTC, the primary one first.
void read_randr_outputs(XConnection& connection, std::vector<x_output_t>& outputs) {
    Display* display = connection.display();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection.root());
    if (resources == nullptr) {
        return;
    }
    const RROutput primary = XRRGetOutputPrimary(display, connection.root());
    for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        XRRCrtcInfo* crtc =
            info != nullptr && info->crtc != 0 ? XRRGetCrtcInfo(display, resources, info->crtc) : nullptr;
        if (crtc != nullptr && crtc->mode != 0) {
            x_output_t output{
                display_id_t(resources->outputs[i]),
                rect_t{double(crtc->x), double(crtc->y), double(crtc->width), double(crtc->height)},
                extent_t{double(info->mm_width), double(info->mm_height)},
                uint32_t(crtc->mode),
                {}};
            if (info->mm_width == 0 || info->mm_height == 0) {
                output.millimetres = screen_share(display, output.bounds);
            }
            for (int m = 0; m < info->nmode; ++m) {
                for (int k = 0; k < resources->nmode; ++k) {
                    const XRRModeInfo& mode = resources->modes[k];
                    if (mode.id == info->modes[m]) {
                        output.modes.push_back(
                            display_mode_t{uint32_t(mode.id), mode.width, mode.height, 1.0f});
                    }
                }
            }
            auto position = resources->outputs[i] == primary ? outputs.begin() : outputs.end();
            outputs.insert(position, output);
        }
        if (crtc != nullptr) {
            XRRFreeCrtcInfo(crtc);
        }
        if (info != nullptr) {
            XRRFreeOutputInfo(info);
        }
    }
    XRRFreeScreenResources(resources);
}

// What changed from one layout to the next, in the flags a real change brings.
std::vector<display_notice_t> changes(const x_layout_t& before, const x_layout_t& after) {
    std::vector<display_notice_t> notices;
    for (const x_output_t& old : before.outputs) {
        if (find_output(after, old.id) == nullptr) {
            add_notice_flags(notices, old.id, DISPLAY_REMOVE | DISPLAY_DISABLED);
        }
    }
    for (const x_output_t& now : after.outputs) {
        const x_output_t* old = find_output(before, now.id);
        if (old == nullptr) {
            add_notice_flags(notices, now.id, DISPLAY_ADD | DISPLAY_ENABLED);
            continue;
        }
        if (old->mode != now.mode || old->bounds.width != now.bounds.width ||
            old->bounds.height != now.bounds.height) {
            add_notice_flags(notices, now.id, DISPLAY_SET_MODE);
        }
        if (old->bounds.x != now.bounds.x || old->bounds.y != now.bounds.y) {
            add_notice_flags(notices, now.id, DISPLAY_MOVED);
        }
    }
    if (!after.outputs.empty() && (before.outputs.empty() || before.outputs[0].id != after.outputs[0].id)) {
        add_notice_flags(notices, after.outputs[0].id, DISPLAY_SET_MAIN);
    }
    return notices;
}

}  // namespace

bool read_x_layout(XConnection& connection, x_layout_t& layout) {
    if (!connection.alive()) {
        return false;
    }
    layout = x_layout_t();
    if (connection.has_extension(RANDR_NAME)) {
        read_randr_outputs(connection, layout.outputs);
    }
    if (layout.outputs.empty()) {
        layout.outputs.push_back(root_output(connection));
    }
    if (connection.has_extension(DPMSExtensionName) && DPMSCapable(connection.display())) {
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        layout.asleep = DPMSInfo(connection.display(), &level, &enabled) && enabled && level != DPMSModeOn;
    }
    return connection.alive();
}

std::shared_ptr<DesktopDisplayService> DesktopDisplayService::create(const std::string& x_display,
                                                                     std::string& error) {
    std::unique_ptr<XConnection> queries = XConnection::open(x_display, error);
    std::unique_ptr<XConnection> events = queries ? XConnection::open(x_display, error) : nullptr;
    if (!events) {
        return nullptr;
    }
    return std::shared_ptr<DesktopDisplayService>(
        new DesktopDisplayService(std::move(queries), std::move(events)));
}

DesktopDisplayService::DesktopDisplayService(std::unique_ptr<XConnection> queries,
                                             std::unique_ptr<XConnection> events)
    : queries_(std::move(queries)), events_(std::move(events)), randr_event_base_(-1) {
    // Selected and read before the service is handed out, so a change made
    // right after it exists is told, however late the watcher starts.
    Display* display = events_->display();
    if (wake_pipe_.usable() && events_->has_extension(RANDR_NAME, &randr_event_base_)) {
        XRRSelectInput(display, events_->root(),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        read_x_layout(*events_, known_);
        watcher_ = std::thread(&DesktopDisplayService::watch, this);
    }
}

DesktopDisplayService::~DesktopDisplayService() {
    if (watcher_.joinable()) {
        wake_pipe_.wake();
        watcher_.join();
    }
}

void DesktopDisplayService::watch() {
    pthread_setname_np(pthread_self(), "display changes");
    Display* display = events_->display();
    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_pipe_.fd(), POLLIN, 0}};
    bool changed = false;
    while (events_->alive()) {
        if (XPending(display) == 0) {
            const int ready = ::poll(waits, 2, changed ? SETTLE_MS : -1);
            if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
                return;
            }
            if (ready == 0 && changed) {
                changed = false;
                x_layout_t now;
                if (read_x_layout(*events_, now)) {
                    const std::vector<display_notice_t> notices = changes(known_, now);
                    known_ = now;
                    if (!notices.empty()) {
                        callbacks_.deliver_change(notices);
                    }
                }
            }
            if (XPending(display) == 0) {
                continue;
            }
        }
        XEvent event;
        XNextEvent(display, &event);
        XRRUpdateConfiguration(&event);
        changed = changed || event.type == randr_event_base_ + RRScreenChangeNotify ||
                  event.type == randr_event_base_ + RRNotify;
    }
}

bool DesktopDisplayService::find(display_id_t display, x_output_t& output, bool* asleep) {
    x_layout_t layout;
    {
        Pivrel::MutexLock lock(mutex_);
        if (!read_x_layout(*queries_, layout)) {
            return false;
        }
    }
    const x_output_t* found = find_output(layout, display);
    if (found == nullptr) {
        return false;
    }
    output = *found;
    if (asleep != nullptr) {
        *asleep = layout.asleep;
    }
    return true;
}

bool DesktopDisplayService::active_displays(uint32_t max, std::vector<display_id_t>& ids) {
    x_layout_t layout;
    {
        Pivrel::MutexLock lock(mutex_);
        if (!read_x_layout(*queries_, layout)) {
            return false;
        }
    }
    ids.clear();
    for (const x_output_t& output : layout.outputs) {
        if (ids.size() < max && !layout.asleep) {
            ids.push_back(output.id);
        }
    }
    return true;
}

display_id_t DesktopDisplayService::main_display() {
    x_layout_t layout;
    Pivrel::MutexLock lock(mutex_);
    return read_x_layout(*queries_, layout) ? layout.outputs.front().id : 0;
}

rect_t DesktopDisplayService::bounds(display_id_t display) {
    x_output_t output;
    return find(display, output) ? output.bounds : rect_t{0, 0, 0, 0};
}

extent_t DesktopDisplayService::physical_size(display_id_t display) {
    x_output_t output;
    return find(display, output) ? output.millimetres : extent_t{0, 0};
}

bool DesktopDisplayService::current_mode_number(display_id_t display, uint32_t& number) {
    x_output_t output;
    if (!find(display, output)) {
        return false;
    }
    number = output.mode;
    return true;
}

uint32_t DesktopDisplayService::mode_count(display_id_t display) {
    x_output_t output;
    return find(display, output) ? uint32_t(output.modes.size()) : 0;
}

bool DesktopDisplayService::mode_at(display_id_t display, uint32_t index, display_mode_t& mode) {
    x_output_t output;
    if (!find(display, output) || index >= output.modes.size()) {
        return false;
    }
    mode = output.modes[index];
    return true;
}

bool DesktopDisplayService::is_asleep(display_id_t display) {
    x_output_t output;
    bool asleep = false;
    return find(display, output, &asleep) && asleep;
}

void DesktopDisplayService::wake() {
    Pivrel::MutexLock lock(mutex_);
    const bool dpms = queries_->has_extension(DPMSExtensionName) && DPMSCapable(queries_->display());
    queries_->checked([&]() REQUIRES(mutex_) {
        XResetScreenSaver(queries_->display());
        if (dpms) {
            DPMSForceLevel(queries_->display(), DPMSModeOn);
        }
    });
}

bool DesktopDisplayService::add_reconfiguration_callback(display_reconfiguration_callback_t callback,
                                                         void* user) {
    return callbacks_.add(callback, user);
}

bool DesktopDisplayService::remove_reconfiguration_callback(display_reconfiguration_callback_t callback,
                                                            void* user) {
    return callbacks_.remove(callback, user);
}

}  // namespace Platform
