#ifndef TAVCAPTURE_TAVCAPTURE_ENCODERFACTORY_H
#define TAVCAPTURE_TAVCAPTURE_ENCODERFACTORY_H

#include <functional>
#include <memory>

#include "TavCapture/TCEncoder.h"
#include "platform/platform.h"

// Makes the video encoder of one display, not yet configured; null when
// none can be made.
using video_encoder_factory_t = std::function<std::shared_ptr<TCEncoder>(Platform::Roles& platform)>;

// The encoder the capture host runs with.
std::shared_ptr<TCEncoder> createVideoEncoder(Platform::Roles& platform);

#endif
