#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_HOST_FIXTURE_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_HOST_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "TavCapture/StreamManager.h"
#include "platform/platform.h"
#include "test_support/manager_fixture.h"
#include "test_support/temp_dir.h"

// A capture host under test: HOME in a fresh folder, the simulated platform
// ending the process through the observed termination path, and the
// session-manager fixture's local service and termination recorder.
class HostFixture : public ManagerFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The configuration folder under the test's HOME.
    std::string config_folder() const { return home.path() + "/.config/TavrineHost"; }
    // config.json naming the fake local service, and the INI file's text.
    void write_config(const std::string& ini);
    // Starts a StreamManager of that instance type.
    void start(uint64_t stream_type);
    // The lines of the run log under the instance's log folder.
    std::vector<std::string> run_log(const std::string& log_folder = "Capture1") const;
    // Whether the system log holds the message.
    bool system_logged(const std::string& message) const;

    TempDir home;
    std::unique_ptr<Platform::Roles> roles;
    std::unique_ptr<StreamManager> manager;

private:
    std::string saved_home_;
    bool had_home_ = false;
};

#endif
