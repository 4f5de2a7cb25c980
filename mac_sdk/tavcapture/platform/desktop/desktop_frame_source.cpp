#include "platform/desktop/desktop_frame_source.h"

namespace Platform {

namespace {

// How long the display's bounds are trusted before they are asked again.
const std::chrono::milliseconds BOUNDS_LIFETIME(250);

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

bool DesktopFrameSource::draw(PixelBuffer& picture, const stream_configuration_t& configuration,
                              uint32_t /*counter*/, std::string& error) {
    if (!grabber_) {
        grabber_ = ScreenGrabber::open(x_display_, error);
        if (!grabber_) {
            return false;
        }
    }
    return grabber_->grab(int(bounds_.x), int(bounds_.y), uint32_t(bounds_.width), uint32_t(bounds_.height),
                          configuration.shows_cursor, picture, error);
}

}  // namespace Platform
