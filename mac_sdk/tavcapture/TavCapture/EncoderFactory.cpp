#include "TavCapture/EncoderFactory.h"

#include "TavCapture/FFTEncoder.h"
#include "TavCapture/VideoToolboxEncoder.h"

std::shared_ptr<TCEncoder> createVideoEncoder(Platform::Roles& platform) {
    if (!platform.compression) {
        return nullptr;
    }
    return std::make_shared<VideoToolboxEncoder>(platform);
}

std::shared_ptr<TCEncoder> createSoftwareVideoEncoder(Platform::Roles& platform) {
    return std::make_shared<FFTEncoder>(platform);
}

bool videoEncoderFactory(const std::string& name, video_encoder_factory_t& factory) {
    if (name.empty() || name == "hardware") {
        factory = &createVideoEncoder;
        return true;
    }
    if (name == "software") {
        factory = &createSoftwareVideoEncoder;
        return true;
    }
    return false;
}
