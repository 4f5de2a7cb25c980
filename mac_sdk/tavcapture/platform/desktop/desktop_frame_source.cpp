#include "platform/desktop/desktop_frame_source.h"

#include <algorithm>
#include <cmath>

namespace Platform {

namespace {

// How long the display's bounds are trusted before they are asked again.
const std::chrono::milliseconds BOUNDS_LIFETIME(250);
// How often the pointer's place is asked while the cursor is drawn, at most.
const std::chrono::milliseconds FASTEST_POINTER_LOOK(8);

std::chrono::milliseconds pointer_interval(const stream_configuration_t& configuration) {
    const media_time_t& interval = configuration.minimum_frame_interval;
    if (!configuration.shows_cursor) {
        return std::chrono::milliseconds(0);
    }
    const double seconds = interval.valid() && interval.value > 0 ? interval.seconds() : 1.0 / 60;
    return std::max(FASTEST_POINTER_LOOK, std::chrono::milliseconds(int64_t(std::ceil(seconds * 1000))));
}

}  // namespace

DesktopFrameSource::DesktopFrameSource(std::shared_ptr<DisplayService> displays, std::string x_display,
                                       display_id_t display)
    : displays_(std::move(displays)),
      x_display_(std::move(x_display)),
      display_(display),
      bounds_{0, 0, 0, 0} {}

bool DesktopFrameSource::available(std::string& error) {
    const auto now = std::chrono::steady_clock::now();
    if (bounds_.width <= 0 || now - asked_ >= BOUNDS_LIFETIME) {
        bounds_ = displays_->bounds(display_);
        asked_ = now;
    }
    if (bounds_.width <= 0 || bounds_.height <= 0) {
        error = "the display is no longer available";
        return false;
    }
    return true;
}

bool DesktopFrameSource::watch_changes(std::function<void()> changed) {
    std::string error;
    watcher_ = DamageWatcher::start(x_display_, std::move(changed), error);
    return watcher_ != nullptr;
}

void DesktopFrameSource::stop_watching() { watcher_.reset(); }

std::vector<row_span_t> DesktopFrameSource::changed_rows() {
    std::vector<row_span_t> rows;
    const double top = bounds_.y, bottom = bounds_.y + bounds_.height;
    const double left = bounds_.x, right = bounds_.x + bounds_.width;
    for (const rect_t& changed : watcher_->take()) {
        const double first = std::max(changed.y, top), end = std::min(changed.y + changed.height, bottom);
        if (first < end && changed.x < right && changed.x + changed.width > left) {
            rows.push_back(row_span_t{uint32_t(first - top), uint32_t(end - top)});
        }
    }
    return rows;
}

bool DesktopFrameSource::draw(PixelBuffer& picture, const stream_configuration_t& configuration,
                              uint32_t /*counter*/, std::string& error) {
    if (!grabber_) {
        grabber_ = ScreenGrabber::open(x_display_, error);
        if (!grabber_) {
            return false;
        }
    }
    std::vector<row_span_t> rows;
    if (watcher_) {
        watcher_->watch_pointer(pointer_interval(configuration));
        rows = changed_rows();
    }
    if (!grabber_->grab(int(bounds_.x), int(bounds_.y), uint32_t(bounds_.width), uint32_t(bounds_.height),
                        configuration.shows_cursor, picture, error, watcher_ ? &rows : nullptr)) {
        return false;
    }
    // A move made before the watcher's first look is still a change.
    int pointer_x = 0, pointer_y = 0;
    if (watcher_ && grabber_->pointer_drawn_at(pointer_x, pointer_y)) {
        watcher_->pointer_drawn_at(pointer_x, pointer_y);
    }
    return true;
}

}  // namespace Platform
