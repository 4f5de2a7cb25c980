/*
 * Creates the simulated-backend roles with two displays and a no-op terminate callback. It then
 * runs the main loop on a detached thread and waits for one posted task, so callers find the loop
 * already serving work. The static pointer keeps one machine per process.
 */
#include "support/simulated_machine.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace {

void keep_running(int, bool) {}

Platform::Roles* make_machine() {
    Platform::Settings settings;
    settings.backend = Platform::SIMULATED_BACKEND;
    settings.displays = "1920x1080,1280x720@2";
    settings.terminate = keep_running;
    std::string error;
    // Takes ownership out of the returned pointer, and the roles are never freed. A null result
    // aborts.
    Platform::Roles* roles = Platform::create_roles(settings, error).release();
    if (roles == nullptr) {
        std::abort();
    }
    std::shared_ptr<Platform::MainLoop> loop = roles->main_loop;
    std::thread([loop] { loop->run(); }).detach();
    loop->post_and_wait([] {});  // returns once the loop serves work
    return roles;
}

}  // namespace

Platform::Roles& simulated_machine() {
    static Platform::Roles* roles = make_machine();  // lives until the process ends
    return *roles;
}
