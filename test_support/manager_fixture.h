#ifndef TEST_SUPPORT_MANAGER_FIXTURE_H
#define TEST_SUPPORT_MANAGER_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "local_service.pb.h"
#include "test_support/fake_local_service.h"
#include "test_support/loopback.h"
#include "test_support/recording_service.h"
#include "test_support/run_log.h"
#include "webnet_manager.h"

// What a session manager under test needs around it: the run log, a local
// service to register with, a recording capture host and an observed
// process ending. Members are destroyed before the fixture's parts.
class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The capture host's parameters: raw TCP only, on the given mode and port.
    static webnet_params_t host_params(uint32_t mode, unsigned short port);
    // The same on any free port, letting controllers in by the online-key
    // check at that address.
    static webnet_params_t online_params(const std::string& url);
    // Raw TCP, WebSocket and ENet, each on a free port; `ports` gets them in
    // the order of TestController::transport_t.
    static webnet_params_t all_transports_params(unsigned short (&ports)[3]);
    // Accepts the link, answers its check and returns the registration.
    local_service::register_capturer_port registration();

    RunLog log;
    FakeLocalService service;
    RecordingService host;
    TerminateRecorder terminate;
};

#endif
