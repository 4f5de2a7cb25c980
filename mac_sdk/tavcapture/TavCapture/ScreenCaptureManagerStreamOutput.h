#ifndef TAVCAPTURE_TAVCAPTURE_SCREENCAPTUREMANAGERSTREAMOUTPUT_H
#define TAVCAPTURE_TAVCAPTURE_SCREENCAPTUREMANAGERSTREAMOUTPUT_H

#include <memory>
#include <string>

#include "platform/sample_buffer.h"

class ScreenCaptureManager;

// Receives the frames of a screen capturer, on the capture's own thread.
class ScreenCaptureManagerStreamOutput {
public:
    virtual ~ScreenCaptureManagerStreamOutput() = default;

    virtual void screenCaptureManagerDidOutputSampleBuffer(
        ScreenCaptureManager* capturer, std::shared_ptr<Platform::SampleBuffer> sampleBuffer) = 0;
    // Never sent: a capture that stops by itself is only logged.
    virtual void screenCaptureManagerDidStopWithError(ScreenCaptureManager* /*capturer*/,
                                                      const std::string& /*error*/) {}
};

#endif
