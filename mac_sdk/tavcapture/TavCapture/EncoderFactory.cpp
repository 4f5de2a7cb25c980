#include "TavCapture/EncoderFactory.h"

std::shared_ptr<TCEncoder> createVideoEncoder(Platform::Roles& /*platform*/) {
    // No encoder is built in yet: displays are captured, and their frames
    // dropped for want of an encoder.
    return nullptr;
}
