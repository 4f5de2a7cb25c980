#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_HOST_FIXTURE_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_HOST_FIXTURE_H

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TavCapture/StreamManager.h"
#include "support/fake_encoder.h"
#include "platform/platform.h"
#include "platform/simulation.h"
#include "test_support/manager_fixture.h"
#include "test_support/temp_dir.h"

// The simulated machine with these displays ("WIDTHxHEIGHT[@DENSITY]",
// comma-separated) and content answer, ending the process through the
// observed termination path; fails the test when it cannot be made.
std::unique_ptr<Platform::Roles> simulated_platform(const std::string& displays = "",
                                                    const std::string& screen_content = "");
// Whether the simulated machine's system log holds the message.
bool system_logged(const Platform::Roles& roles, const std::string& message);

// A capture host under test: HOME in a fresh folder, the simulated platform
// ending the process through the observed termination path, encoders that
// stand in for real ones, and the session-manager fixture's local service
// and termination recorder.
class HostFixture : public ManagerFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The configuration folder under the test's HOME.
    std::string config_folder() const { return home.path() + "/.config/TavrineHost"; }
    // config.json naming the fake local service, and the INI file's text.
    void write_config(const std::string& ini);
    // Makes the simulated machine anew with these displays ("WIDTHxHEIGHT[@DENSITY]",
    // comma-separated) and content answer; before start.
    void use_platform(const std::string& displays, const std::string& screen_content = "");
    // Starts a StreamManager of that instance type.
    void start(uint64_t stream_type);
    // Runs the main loop on a thread of its own until the test ends.
    void run_main_loop();
    // The StreamManager's current encoders.
    std::vector<std::shared_ptr<FakeEncoder>> fakes() const;
    // The lines of the run log under the instance's log folder.
    std::vector<std::string> run_log(const std::string& log_folder = "Capture1") const;
    // Whether the system log holds the message.
    bool system_logged(const std::string& message) const;
    // Whether a line of the instance's run log holds the text.
    bool run_logged(const std::string& text, const std::string& log_folder = "Capture1") const;

    TempDir home;
    std::unique_ptr<Platform::Roles> roles;
    FakeEncoders encoders;
    // Set before start: the host encodes with its own encoder instead of stand-ins.
    bool real_encoders = false;
    // The setting that names the host's own encoder ("hardware", "software").
    std::string encoder_setting = "hardware";
    std::unique_ptr<StreamManager> manager;

private:
    std::thread main_loop_;
    std::string saved_home_;
    bool had_home_ = false;
};

#endif
