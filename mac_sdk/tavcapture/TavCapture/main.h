#ifndef TAVCAPTURE_TAVCAPTURE_MAIN_H
#define TAVCAPTURE_TAVCAPTURE_MAIN_H

// The capture host's process entry; the executable's main only calls captureMain.

#include <cstdint>

// 0 (the first capture instance) when the first argument is exactly "port1",
// otherwise 1.
uint64_t instanceType(int argc, char* argv[]);

// The handler run when the process ends through exit: stops capture once the
// StreamManager exists.
void exitCallback();

// Makes the platform, starts the StreamManager and runs the main loop for
// ever. TAVRINE_VIDEO_ENCODER chooses the video encoder: "hardware" (the
// default) or "software". An unknown platform backend or encoder, or an
// invalid platform setting ends the process with status 1.
int captureMain(int argc, char* argv[]);

#endif
