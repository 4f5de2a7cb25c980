#ifndef TAVCAPTURE_TAVCAPTURE_HOSTROLES_H
#define TAVCAPTURE_TAVCAPTURE_HOSTROLES_H

#include "TavCapture/ControlEventManager.h"
#include "TavCapture/EncoderRoles.h"
#include "TavCapture/ScreenCaptureManager.h"
#include "platform/platform.h"

// What each host class is handed of a backend's roles: only those it uses.

EncoderRoles encoderRoles(const Platform::Roles& platform);
ScreenCaptureManager::Roles screenCaptureRoles(const Platform::Roles& platform);
ControlEventManager::Roles controlEventRoles(const Platform::Roles& platform);

#endif
