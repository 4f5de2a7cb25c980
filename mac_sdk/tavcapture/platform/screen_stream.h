#ifndef TAVCAPTURE_PLATFORM_SCREEN_STREAM_H
#define TAVCAPTURE_PLATFORM_SCREEN_STREAM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/display_service.h"
#include "platform/sample_buffer.h"

namespace Platform {

// A display that can be captured, its size in points.
struct shareable_display_t {
    display_id_t display_id;
    uint32_t width;
    uint32_t height;
};

// What can be captured at the moment of a content query.
struct shareable_content_t {
    std::vector<shareable_display_t> displays;
};

enum class stream_output_type_t {
    screen = 0,
    audio = 1,
    microphone = 2,
};

// How a stream captures. A size of 0 takes the display's size in points.
struct stream_configuration_t {
    uint32_t width = 0;
    uint32_t height = 0;
    bool shows_cursor = true;
    uint32_t pixel_format = PIXEL_FORMAT_420V;
    color_standard_t color_space = color_standard_t::unspecified;
    color_standard_t color_matrix = color_standard_t::unspecified;
    // The shortest time between two frames; an invalid time lets the
    // stream choose (60 frames a second).
    media_time_t minimum_frame_interval = media_time_t::invalid();
    // How many frames may be held at once, by the stream and by whoever
    // keeps its samples; while all are held, frames are skipped.
    uint32_t queue_depth = 8;
    bool captures_audio = false;
};

class ScreenStream;

// Receives a stream's samples and its end. Called on the stream's own
// thread, never on the thread that started it.
class ScreenStreamOutputBase {
public:
    virtual ~ScreenStreamOutputBase() = default;
    virtual void stream_did_output_sample(ScreenStream& stream, std::shared_ptr<SampleBuffer> sample,
                                          stream_output_type_t type) = 0;
    // The stream stopped by itself; it delivers nothing more.
    virtual void stream_did_stop_with_error(ScreenStream& stream, const std::string& error) = 0;
};

// Told how an operation ended: an empty error means success. Called on a
// thread of the service, never on the caller's.
using stream_completion_t = std::function<void(const std::string& error)>;

// One capture of one display. Thread-safe. A stream that has been stopped
// cannot start again; destroying a stream stops it.
class ScreenStream {
public:
    virtual ~ScreenStream() = default;

    // Samples of that type go to the output; false for a type the stream
    // cannot deliver.
    virtual bool add_output(stream_output_type_t type) = 0;
    virtual void start(stream_completion_t completion) = 0;
    // Once this returns no sample is delivered any more, unless it is called
    // from the output itself, whose delivery then ends the stream's work.
    virtual void stop(stream_completion_t completion) = 0;
    // Takes effect from the next frame; the size of a running stream stays.
    virtual void update_configuration(const stream_configuration_t& configuration,
                                      stream_completion_t completion) = 0;
};

using content_completion_t =
    std::function<void(std::shared_ptr<const shareable_content_t> content, const std::string& error)>;

// Captures displays. Thread-safe.
class ScreenStreamService {
public:
    virtual ~ScreenStreamService() = default;

    // What can be captured now. The completion runs on a thread of the
    // service with the content, or with null and the error.
    virtual void get_shareable_content(content_completion_t completion) = 0;
    // A stopped stream of the display; `output` must outlive it.
    virtual std::shared_ptr<ScreenStream> create_stream(const shareable_display_t& display,
                                                        const stream_configuration_t& configuration,
                                                        ScreenStreamOutputBase* output) = 0;
};

}  // namespace Platform

#endif
