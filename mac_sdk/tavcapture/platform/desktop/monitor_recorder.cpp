/*
 * Records float samples from one PulseAudio source. open connects, creates a record stream and
 * waits until it is ready or failed; it must succeed before read is called. read gathers
 * interleaved samples into pending_ by peeking and dropping the server's fragments, waiting for
 * events when too few have arrived, and keeps any surplus for the next read.
 */
#include "platform/desktop/monitor_recorder.h"

namespace Platform {

MonitorRecorder::MonitorRecorder(std::chrono::milliseconds timeout)
    : connection_(timeout), stream_(nullptr) {}

MonitorRecorder::~MonitorRecorder() {
    // Null when open failed before creating the stream.
    if (stream_ != nullptr) {
        // A stream whose connection failed is already cut off from it.
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
    }
}

bool MonitorRecorder::stream_failed() const {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    // Either state is final, so waiting on the stream cannot succeed after it.
    return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

bool MonitorRecorder::open(const std::string& server, const std::string& source, uint32_t frames,
                           std::string& error) {
    if (!connection_.connect(server, "Tavrine capture host recording", error)) {
        return false;
    }
    const pa_sample_spec format = {PA_SAMPLE_FLOAT32NE, SAMPLE_RATE, CHANNELS};
    stream_ = pa_stream_new(connection_.context(), "system audio", &format, nullptr);
    if (stream_ == nullptr) {
        error = connection_.failure();
        return false;
    }
    pa_buffer_attr buffering;
    // uint32_t(-1) leaves these to the server's defaults.
    buffering.maxlength = uint32_t(-1);
    buffering.tlength = uint32_t(-1);
    buffering.prebuf = uint32_t(-1);
    buffering.minreq = uint32_t(-1);
    // Bytes per frame are 4 per float sample times CHANNELS, so fragments of `frames` frames are
    // asked for, the amount a read takes.
    buffering.fragsize = uint32_t(pa_frame_size(&format) * frames);
    // Never moved to another source: what it records is that sink's sound or nothing.
    if (pa_stream_connect_record(stream_, source.c_str(), &buffering,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
        error = connection_.failure();
        return false;
    }
    // Ends on either outcome, which is told apart just below; false here means the wait itself
    // failed.
    if (!connection_.wait_until(
            [this] { return stream_failed() || pa_stream_get_state(stream_) == PA_STREAM_READY; }, error)) {
        return false;
    }
    if (stream_failed()) {
        error = "cannot record \"" + source + "\": " + connection_.failure();
        return false;
    }
    return true;
}

bool MonitorRecorder::take_recorded(std::string& error) {
    // Empties what the server has buffered into pending_; true once a peek finds nothing left.
    for (;;) {
        if (stream_failed()) {
            error = connection_.failure();
            return false;
        }
        const void* data = nullptr;
        size_t size = 0;
        if (pa_stream_peek(stream_, &data, &size) < 0) {
            error = connection_.failure();
            return false;
        }
        // An empty buffer needs no drop, which would otherwise release a fragment not yet read.
        if (size == 0) {
            return true;
        }
        const auto* samples = static_cast<const float*>(data);
        const size_t count = size / sizeof(float);
        if (samples != nullptr) {
            pending_.insert(pending_.end(), samples, samples + count);
        } else {
            pending_.insert(pending_.end(), count, 0.0f);  // a hole: what the server lost
        }
        // Each fragment peeked, data or hole, is released before the next peek.
        pa_stream_drop(stream_);
    }
}

bool MonitorRecorder::read(uint32_t frames, std::vector<float>& samples, const std::function<bool()>& stopped,
                           std::string& error) {
    // Cleared first, so a false return caused by `stopped` leaves it empty, unlike a failure.
    error.clear();
    // Samples are interleaved: frames × CHANNELS values.
    const size_t wanted = size_t(frames) * CHANNELS;
    while (pending_.size() < wanted) {
        if (stopped()) {
            return false;
        }
        if (!take_recorded(error)) {
            return false;
        }
        // Waits only when what was just taken is still not enough.
        if (pending_.size() < wanted && !connection_.wait_for_events(error)) {
            return false;
        }
    }
    // Exactly `wanted` samples are handed out; the rest stay pending for the next call.
    samples.assign(pending_.begin(), pending_.begin() + std::ptrdiff_t(wanted));
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(wanted));
    return true;
}

}  // namespace Platform
