#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_SCREEN_STREAM_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_SCREEN_STREAM_H

#include <memory>
#include <string>
#include <vector>

#include "platform/display_service.h"
#include "platform/pointer_state.h"
#include "platform/screen_stream.h"
#include "platform/serial_queue.h"

namespace Platform {

// Screen capture of the simulated machine: each running stream has a thread
// of its own that draws the display's moving picture at the configured size,
// paced by the minimum frame interval, into a pool of queue-depth pictures.
// Content queries and completions are answered on the service's own queue.
class HeadlessScreenStreamService : public ScreenStreamService, public ScreenStreamSimulation {
public:
    HeadlessScreenStreamService(std::shared_ptr<DisplayService> displays,
                                std::shared_ptr<PointerState> pointer, const serial_queue_maker_t& make_queue,
                                content_answer_t answer);
    // Content queries never answered are dropped unanswered; streams still
    // held go on.
    ~HeadlessScreenStreamService() override;
    HeadlessScreenStreamService(const HeadlessScreenStreamService&) = delete;
    HeadlessScreenStreamService& operator=(const HeadlessScreenStreamService&) = delete;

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
