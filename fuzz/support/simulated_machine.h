#ifndef FUZZ_SUPPORT_SIMULATED_MACHINE_H
#define FUZZ_SUPPORT_SIMULATED_MACHINE_H

// The capture host's simulated machine with two displays (1920x1080 and
// 1280x720 at density 2, the second to the right of the first), its main
// loop running on a thread of its own. Made once per fuzzing process and
// kept until it ends.

#include "platform/platform.h"

// The process-wide machine, made at the first call.
Platform::Roles& simulated_machine();

#endif
