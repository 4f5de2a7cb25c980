#ifndef TAVCAPTURE_TAVCAPTURE_ENCODERFACTORY_H
#define TAVCAPTURE_TAVCAPTURE_ENCODERFACTORY_H

#include <functional>
#include <memory>
#include <string>

#include "TavCapture/EncoderRoles.h"
#include "TavCapture/TCEncoder.h"

// Makes the video encoder of one display, not yet configured; null when
// none can be made.
using video_encoder_factory_t = std::function<std::shared_ptr<TCEncoder>(const EncoderRoles& roles)>;

// The encoder the capture host runs with: the hardware-style encoder over
// the platform's compression sessions.
std::shared_ptr<TCEncoder> createVideoEncoder(const EncoderRoles& roles);
// The software encoder on libavcodec.
std::shared_ptr<TCEncoder> createSoftwareVideoEncoder(const EncoderRoles& roles);

// The factory a setting names: "hardware" (also empty) or "software"; false
// for any other name.
bool videoEncoderFactory(const std::string& name, video_encoder_factory_t& factory);

#endif
