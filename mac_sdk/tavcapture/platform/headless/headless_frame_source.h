#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_FRAME_SOURCE_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_FRAME_SOURCE_H

#include <memory>

#include "platform/simulation.h"
#include "platform/src/paced_screen_stream.h"

namespace Platform {

// The simulated screen of one display: its moving picture, with the pointer
// where it is when the cursor is shown.
class HeadlessFrameSource : public FrameSource {
public:
    HeadlessFrameSource(std::shared_ptr<DisplayService> displays, std::shared_ptr<PointerState> pointer,
                        display_id_t display);

    bool available(std::string& error) override;
    bool draw(PixelBuffer& picture, const stream_configuration_t& configuration, uint32_t counter,
              std::string& error) override;

private:
    const std::shared_ptr<DisplayService> displays_;
    const std::shared_ptr<PointerState> pointer_;
    const display_id_t display_;
    // The display's bounds when last asked.
    rect_t bounds_;
};

}  // namespace Platform

#endif
