#ifndef TAVCAPTURE_PLATFORM_SRC_PACED_SCREEN_STREAM_H
#define TAVCAPTURE_PLATFORM_SRC_PACED_SCREEN_STREAM_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/display_service.h"
#include "platform/screen_stream.h"
#include "platform/serial_queue.h"
#include "platform/simulation.h"

namespace Platform {

// Makes the pictures of one stream. Used only on the stream's own thread.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // False with the reason when the display can no longer be captured;
    // asked before every frame.
    virtual bool available(std::string& error) = 0;
    // Fills the picture (bi-planar 4:2:0, video range) with frame `counter`;
    // false with the reason when the display can no longer be captured.
    virtual bool draw(PixelBuffer& picture, const stream_configuration_t& configuration, uint32_t counter,
                      std::string& error) = 0;
    // A source that can tell when its picture changes calls `changed`, on
    // any thread, after each change from now on and answers true; its
    // stream then makes a frame only after a change. False: the stream is
    // paced by the clock alone.
    virtual bool watch_changes(std::function<void()> /*changed*/) { return false; }
    // Stops telling; `changed` is not called once this returns.
    virtual void stop_watching() {}
};

// Makes the source of a stream of the display.
using frame_source_maker_t = std::function<std::unique_ptr<FrameSource>(const shareable_display_t& display)>;

// Screen capture paced by a clock: each running stream has a thread of its
// own that asks its frame source for a picture at the configured size, paced
// by the minimum frame interval, into a pool of queue-depth pictures; while
// every picture is held, frames are skipped. A source that tells its changes
// is asked for a picture only after one (and for the first frame, and after
// a configuration update), never sooner than one interval after the last
// frame; while every picture is held, the change waits. Content queries (the
// active displays) and completions are answered on the service's own queue.
class PacedScreenStreamService : public ScreenStreamService, public ScreenStreamSimulation {
public:
    PacedScreenStreamService(std::shared_ptr<DisplayService> displays, frame_source_maker_t make_source,
                             const serial_queue_maker_t& make_queue, content_answer_t answer);
    // Content queries never answered are dropped unanswered; streams still
    // held go on.
    ~PacedScreenStreamService() override;
    PacedScreenStreamService(const PacedScreenStreamService&) = delete;
    PacedScreenStreamService& operator=(const PacedScreenStreamService&) = delete;

    // "answer", "fail" or "never"; empty text answers. False for anything else.
    static bool parse_content_answer(const std::string& text, content_answer_t& answer, std::string& error);

    void get_shareable_content(content_completion_t completion) override;
    std::shared_ptr<ScreenStream> create_stream(const shareable_display_t& display,
                                                const stream_configuration_t& configuration,
                                                ScreenStreamOutputBase* output) override;

    void set_content_answer(content_answer_t answer) override;
    unsigned int content_query_count() const override;
    std::vector<running_stream_t> running_streams() const override;
    void stop_streams_with_error(const std::string& error) override;

    struct Core;

private:
    // Shared with the streams, which may outlive the service.
    std::shared_ptr<Core> core_;
};

}  // namespace Platform

#endif
