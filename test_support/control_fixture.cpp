/*
 * start initializes the manager with the control host and takes a free port from the registration;
 * TearDown exits the manager first.
 */
#include "test_support/control_fixture.h"

void ControlFixture::TearDown() {
    manager.exit();
    ManagerFixture::TearDown();
}

void ControlFixture::start() { start(host_params(1, 0)); }

void ControlFixture::start(const webnet_params_t& params) {
    ASSERT_TRUE(manager.init(&control, params));
    port = static_cast<unsigned short>(registration().free_port());
    ASSERT_NE(port, 0);
}
