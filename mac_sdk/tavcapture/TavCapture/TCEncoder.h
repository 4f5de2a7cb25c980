#ifndef TAVCAPTURE_TAVCAPTURE_TCENCODER_H
#define TAVCAPTURE_TAVCAPTURE_TCENCODER_H

#include <cstdint>
#include <memory>

#include "platform/sample_buffer.h"

class EncoderDelegate;

// A video encoder of the capture host: turns the frames of one display into
// H.264 or HEVC and hands what it makes to its delegate, in start-code form
// (00 00 00 01 before every NAL unit): the parameter sets as a video header
// before every key frame, then each frame. Every operation may be called on
// any thread; an encoder does its work in call order, one step at a time.
class TCEncoder {
public:
    virtual ~TCEncoder() = default;

    // The frame size in pixels, the bitrate in kbit/s, frames per second,
    // 4:4:4 input (no effect on 4:2:0 input) and HEVC instead of H.264.
    // Called once on a new encoder, before createEncoder; the rate reaches
    // the session that createEncoder opens.
    virtual void configEcoder(int32_t width, int32_t height, int32_t bitrate, int32_t framerate, bool yuv444,
                              bool h265) = 0;
    // A new bitrate (kbit/s) and frame rate for the session, applied after
    // the work already asked for.
    virtual void configVideoSettings(int32_t bitrate, int32_t framerate) = 0;
    // Encodes one captured frame; the encoder keeps the sample as long as it
    // needs it. A frame that arrives while no session is open is dropped.
    virtual void encode(std::shared_ptr<Platform::SampleBuffer> sampleBuffer) = 0;
    // Ends the session, after the work already asked for.
    virtual void destroy() = 0;
    // Opens a session, after the work already asked for; does nothing to an
    // open one.
    virtual void createEncoder() = 0;

    // Ends the session at once on the caller's thread; an output delivery in
    // progress has ended when it returns. Not called from the delegate.
    virtual void syncDestroy() = 0;
    // The receiver of the output, not owned; it must stay until the encoder
    // has ended its session or is gone. A delivery in progress holds the
    // encoder, so letting go of one's own reference is not enough.
    virtual void setDelegate(EncoderDelegate* delegate) = 0;
    virtual EncoderDelegate* delegate() const = 0;
};

#endif
