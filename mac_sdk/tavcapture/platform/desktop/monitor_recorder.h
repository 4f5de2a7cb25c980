#ifndef TAVCAPTURE_PLATFORM_DESKTOP_MONITOR_RECORDER_H
#define TAVCAPTURE_PLATFORM_DESKTOP_MONITOR_RECORDER_H

#include <pulse/stream.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/pulse_connection.h"

namespace Platform {

// Records a sink's monitor source, what is played to the sink, as
// interleaved 32-bit float stereo at 48 kHz over a connection of its own.
// Used by one thread at a time; `wake` from any thread.
class MonitorRecorder {
public:
    static const uint32_t SAMPLE_RATE = 48000;
    static const uint32_t CHANNELS = 2;

    explicit MonitorRecorder(std::chrono::milliseconds timeout);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Starts recording the source, in fragments of about `frames` frames.
    bool open(const std::string& server, const std::string& source, uint32_t frames, std::string& error);
    // The next `frames` frames, waiting as long as they take; false when
    // `stopped` holds (`error` empty) or the recording has ended.
    bool read(uint32_t frames, std::vector<float>& samples, const std::function<bool()>& stopped,
              std::string& error);
    // Lets a `read` in progress look at `stopped` again.
    void wake() { connection_.wake(); }

private:
    // Moves what the server has recorded into `pending_`, silence for what it lost.
    bool take_recorded(std::string& error);
    bool stream_failed() const;

    PulseConnection connection_;
    pa_stream* stream_;
    std::vector<float> pending_;
};

}  // namespace Platform

#endif
