/*
 * Helpers that build Platform::Roles for tests through create_roles, recording a non-fatal test
 * failure with the factory's error when it refuses, and LoopThread, which runs a main loop on a
 * thread of its own until the object is destroyed.
 */
#include "platform/testing/backends.h"

#include <gtest/gtest.h>

// The simulated backend comes first, then the desktop.
std::vector<std::string> backends_here() { return {Platform::SIMULATED_BACKEND, Platform::DESKTOP_BACKEND}; }

std::unique_ptr<Platform::Roles> make_roles(const std::string& backend,
                                            Platform::terminate_function_t terminate,
                                            const std::string& displays) {
    Platform::Settings settings;
    settings.backend = backend;
    settings.displays = displays;
    settings.terminate = terminate;
    return make_roles(settings);
}

std::unique_ptr<Platform::Roles> make_roles(const Platform::Settings& settings) {
    std::string error;
    std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
    EXPECT_TRUE(roles) << error;
    return roles;
}

std::unique_ptr<Platform::Roles> make_desktop_roles(const std::string& x_display) {
    Platform::Settings settings;
    settings.backend = Platform::DESKTOP_BACKEND;
    settings.x_display = x_display;
    return make_roles(settings);
}

LoopThread::LoopThread(std::shared_ptr<Platform::MainLoop> loop)
    : loop_(std::move(loop)), thread_([this] { loop_->run(); }) {
    // Returns once the loop serves work, so the loop's thread is its main thread.
    loop_->post_and_wait([] {});
}

LoopThread::~LoopThread() {
    // stop comes first, since join waits for run to return.
    loop_->stop();
    thread_.join();
}
