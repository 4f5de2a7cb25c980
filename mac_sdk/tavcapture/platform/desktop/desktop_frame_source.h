#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_FRAME_SOURCE_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_FRAME_SOURCE_H

#include <chrono>
#include <memory>
#include <string>

#include "platform/desktop/damage_watcher.h"
#include "platform/desktop/screen_grabber.h"
#include "platform/src/paced_screen_stream.h"

namespace Platform {

// The screen of one X display: its rectangle grabbed from the root window,
// the cursor composited when it is shown, converted to the picture's size.
// When the server reports changes (DAMAGE), a frame reads only the rows
// changed since the last one. Connects to the server on the stream's thread.
class DesktopFrameSource : public FrameSource {
public:
    DesktopFrameSource(std::shared_ptr<DisplayService> displays, std::string x_display, display_id_t display);

    bool available(std::string& error) override;
    bool draw(PixelBuffer& picture, const stream_configuration_t& configuration, uint32_t counter,
              std::string& error) override;
    bool watch_changes(std::function<void()> changed) override;
    void stop_watching() override;

private:
    // The rows of the display that changed since the last frame.
    std::vector<row_span_t> changed_rows();

    const std::shared_ptr<DisplayService> displays_;
    const std::string x_display_;
    const display_id_t display_;
    // The display's bounds, asked again after a while.
    rect_t bounds_;
    std::chrono::steady_clock::time_point asked_;
    std::unique_ptr<ScreenGrabber> grabber_;
    std::unique_ptr<DamageWatcher> watcher_;
};

}  // namespace Platform

#endif
