#ifndef TAVCAPTURE_TAVCAPTURE_AUDIOCAPTUREDELEGATE_H
#define TAVCAPTURE_TAVCAPTURE_AUDIOCAPTUREDELEGATE_H

#include <cstdint>
#include <vector>

class AudioCaptureManager;

// Receives the captured system sound on the loopback device's I/O thread,
// one chunk per I/O cycle.
class AudioCaptureDelegate {
public:
    virtual ~AudioCaptureDelegate() = default;

    // Interleaved signed 16-bit stereo at 48 kHz; the chunk is valid only
    // during the call.
    virtual void audioCaptureManagerAudioData(AudioCaptureManager* manager,
                                              const std::vector<uint8_t>& audioData) = 0;
};

#endif
