#include "TavCapture/EncoderFactory.h"

#include "TavCapture/VideoToolboxEncoder.h"

std::shared_ptr<TCEncoder> createVideoEncoder(Platform::Roles& platform) {
    if (!platform.compression) {
        return nullptr;
    }
    return std::make_shared<VideoToolboxEncoder>(platform);
}
