/*
 * Supplies the pictures of one simulated display to a paced screen stream. available() refreshes
 * the display's bounds and reports when the display has gone. draw() paints the moving picture
 * and, when the cursor is shown, maps the shared pointer into picture pixels. draw() reads the
 * bounds stored by the last available(), so it must come after one that succeeded.
 */
#include "platform/headless/headless_frame_source.h"

#include "platform/headless/headless_picture.h"

namespace Platform {

HeadlessFrameSource::HeadlessFrameSource(std::shared_ptr<DisplayService> displays,
                                         std::shared_ptr<PointerState> pointer, display_id_t display)
    : displays_(std::move(displays)), pointer_(std::move(pointer)), display_(display), bounds_{0, 0, 0, 0} {}

bool HeadlessFrameSource::available(std::string& error) {
    bounds_ = displays_->bounds(display_);
    if (bounds_.width <= 0 || bounds_.height <= 0) {
        error = "the display is no longer available";
        return false;
    }
    return true;
}

bool HeadlessFrameSource::draw(PixelBuffer& picture, const stream_configuration_t& configuration,
                               uint32_t counter, std::string& /*error*/) {
    pointer_mark_t mark{};
    if (configuration.shows_cursor) {
        const point_t location = pointer_->location();
        // This is pixels per point across. A 3840-wide picture of a 1920-point display gives 2, so
        // a pointer 100 points right of the display's left edge lands at x 200.
        mark.scale = picture.width() / bounds_.width;
        mark.x = (location.x - bounds_.x) * mark.scale;
        mark.y = (location.y - bounds_.y) * picture.height() / bounds_.height;
    }
    draw_headless_picture(picture, counter, configuration.shows_cursor ? &mark : nullptr);
    return true;
}

}  // namespace Platform
