#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_ENCODER_FIXTURE_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_ENCODER_FIXTURE_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/HostRoles.h"
#include "platform/platform.h"
#include "support/encoder_output.h"
#include "support/host_fixture.h"
#include "test_support/eventually.h"

// Encoders of one kind on the simulated machine, all delivering to
// `deliveries`. A delivery in progress holds its encoder, so an encoder the
// test has let go of may still be inside `deliveries`: the tear-down waits
// until every encoder made here is gone before the recorder goes.
template <class Encoder>
class EncoderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        roles = simulated_platform();
        ASSERT_TRUE(roles);
    }
    void TearDown() override { EXPECT_TRUE(all_gone()) << "an encoder outlived its test"; }

    std::shared_ptr<Encoder> make_encoder() {
        auto encoder = std::make_shared<Encoder>(encoderRoles(*roles));
        encoder->setDelegate(&deliveries);
        made_.push_back(encoder);
        return encoder;
    }
    // Lets go of the encoder and waits until it is gone: nothing it delivers
    // follows.
    void let_go(std::shared_ptr<Encoder>& encoder) {
        std::weak_ptr<Encoder> weak = encoder;
        encoder.reset();
        ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    }
    // Whether the system log holds the message, waiting for it a while: an
    // encoder may end on its own thread.
    bool logged(const std::string& message) const {
        return eventually([&] { return system_logged(*roles, message); });
    }

    Deliveries deliveries;
    std::unique_ptr<Platform::Roles> roles;

private:
    // No encoder made here lives, and the last delivery has left the
    // recorder (asking it under its lock orders that exit before its end).
    bool all_gone() const {
        return eventually([&] {
            return std::all_of(made_.begin(), made_.end(),
                               [](const std::weak_ptr<Encoder>& made) { return made.expired(); }) &&
                   !deliveries.in_delivery();
        });
    }

    std::vector<std::weak_ptr<Encoder>> made_;
};

#endif
