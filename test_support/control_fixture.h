#ifndef TEST_SUPPORT_CONTROL_FIXTURE_H
#define TEST_SUPPORT_CONTROL_FIXTURE_H

#include "test_support/control_steps.h"
#include "test_support/manager_fixture.h"
#include "webnet_manager.h"

// A running session manager on raw TCP with a capture host whose answers a
// test chooses, and the port controllers connect to.
class ControlFixture : public ManagerFixture {
protected:
    void TearDown() override;

    // Starts with the capture host's parameters (several controllers, no
    // preemption, open access) unless given others.
    void start();
    void start(const webnet_params_t& params);

    ControlHost control;
    WebnetManager manager;
    unsigned short port = 0;
};

#endif
