#ifndef TAVCAPTURE_TAVCAPTURE_ENCODERDELEGATE_H
#define TAVCAPTURE_TAVCAPTURE_ENCODERDELEGATE_H

#include <cstdint>

class TCEncoder;

// Receives what a video encoder makes, on the encoder's output thread; two
// encoders may deliver at the same time.
class EncoderDelegate {
public:
    virtual ~EncoderDelegate() = default;

    // One delivery in start-code form: a video header (the parameter sets:
    // VPS, SPS, PPS for HEVC; SPS, PPS for H.264; always flagged as key
    // frame), or one frame, flagged as key frame when it is one. A key
    // frame's header comes first, in the same output call. The bytes belong
    // to the encoder and are valid only during the call.
    virtual void didEncoder(TCEncoder* encoder, const uint8_t* data, int32_t size, bool isKeyFrame,
                            bool isVideoHeader) = 0;
};

#endif
