#ifndef FUZZ_SUPPORT_SESSION_HOST_H
#define FUZZ_SUPPORT_SESSION_HOST_H

// A running session manager on raw TCP with open access and several
// controllers, its local service faked and its capture host recording.
// Made once per fuzzing process and kept until it ends.

#include "test_support/control_steps.h"
#include "test_support/fake_local_service.h"
#include "webnet_manager_impl.h"

struct SessionHost {
    SessionHost();

    FakeLocalService service;
    ControlHost control;
    WebnetManagerImpl manager;
};

// The process-wide host, made at the first call.
SessionHost& session_host();

#endif
