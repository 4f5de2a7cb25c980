#ifndef TAVCAPTURE_PLATFORM_TESTING_BACKENDS_H
#define TAVCAPTURE_PLATFORM_TESTING_BACKENDS_H

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/simulation.h"

// The backends the contract suites run against: every one, each on a machine
// of the test's own (platform/testing/backend_driver.h).
std::vector<std::string> backends_here();

// The roles of a backend, made with `terminate` as the process's ending;
// fails the test when the factory refuses.
std::unique_ptr<Platform::Roles> make_roles(const std::string& backend,
                                            Platform::terminate_function_t terminate = nullptr,
                                            const std::string& displays = "");
// The roles the settings choose; fails the test when the factory refuses.
std::unique_ptr<Platform::Roles> make_roles(const Platform::Settings& settings);
// The desktop backend's roles on that X server.
std::unique_ptr<Platform::Roles> make_desktop_roles(const std::string& x_display);

// Runs a main loop on a thread of its own for the lifetime of the object.
class LoopThread {
public:
    explicit LoopThread(std::shared_ptr<Platform::MainLoop> loop);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    std::thread::id id() const { return thread_.get_id(); }

private:
    std::shared_ptr<Platform::MainLoop> loop_;
    std::thread thread_;
};

#endif
