#ifndef TAVCAPTURE_TAVCAPTURE_AUDIOENCODERDELEGATE_H
#define TAVCAPTURE_TAVCAPTURE_AUDIOENCODERDELEGATE_H

#include <cstdint>

class AudioEncoder;

// Receives the Opus packets of the system sound, on the thread that encodes.
class AudioEncoderDelegate {
public:
    virtual ~AudioEncoderDelegate() = default;

    // One packet of 5 ms; the bytes are valid only during the call.
    virtual void audioEncoderDidEncoder(AudioEncoder* encoder, const uint8_t* data, int32_t len) = 0;
};

#endif
