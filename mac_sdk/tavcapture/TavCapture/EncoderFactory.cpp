/*
 * Maps an encoder name to a creation function: an empty name or "hardware" selects
 * VideoToolboxEncoder, "software" selects FFTEncoder, and any other name is refused.
 */
#include "TavCapture/EncoderFactory.h"

#include "TavCapture/FFTEncoder.h"
#include "TavCapture/VideoToolboxEncoder.h"

std::shared_ptr<TCEncoder> createVideoEncoder(const EncoderRoles& roles) {
    if (!roles.compression) {
        // Without a compression role no hardware encoder is made, and the caller gets null.
        return nullptr;
    }
    return std::make_shared<VideoToolboxEncoder>(roles);
}

std::shared_ptr<TCEncoder> createSoftwareVideoEncoder(const EncoderRoles& roles) {
    return std::make_shared<FFTEncoder>(roles);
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
    // An unknown name leaves `factory` as it was.
    return false;
}
