/*
 * Each test gets HOME pointed at a fresh temporary folder and a default simulated platform;
 * TearDown undoes this in reverse order. A test may rebuild the platform with use_platform, write
 * config.json and the INI with write_config, then call start to build a StreamManager on the
 * current roles. It may also call run_main_loop to serve the loop on a thread. fakes, run_log,
 * run_logged and system_logged read back what the host did. The manager is built from *roles, so
 * TearDown resets the manager before the roles.
 */
#include "support/host_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "TavCapture/ScreenCaptureManager.h"
#include "process_exit.h"
#include "filesystem/directory.h"
#include "service_connection.h"
#include "utility/log_switch.h"

void HostFixture::SetUp() {
    ManagerFixture::SetUp();
    // The previous HOME is saved with a flag, so TearDown can tell an unset HOME from an empty one
    // and restore whichever it was.
    const char* previous = ::getenv("HOME");
    had_home_ = previous != nullptr;
    saved_home_ = had_home_ ? previous : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // The screen content is shared by every capturer of the process.
    ScreenCaptureManager::resetCaprture();
    // Starts with no displays and empty content; a test that needs displays calls use_platform
    // again before start.
    use_platform("");
}

std::unique_ptr<Platform::Roles> simulated_platform(const std::string& displays,
                                                    const std::string& screen_content) {
    Platform::Settings settings;
    settings.backend = Platform::SIMULATED_BACKEND;
    settings.displays = displays;
    settings.screen_content = screen_content;
    settings.terminate = &process_exit::terminate;
    std::string error;
    std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
    // EXPECT rather than ASSERT, since gtest's ASSERT only works in void functions; on failure the
    // error is reported and a null roles is returned.
    EXPECT_TRUE(roles) << error;
    return roles;
}

void HostFixture::use_platform(const std::string& displays, const std::string& screen_content) {
    roles = simulated_platform(displays, screen_content);
    ASSERT_TRUE(roles);
}

void HostFixture::run_main_loop() {
    // The empty post_and_wait blocks the test thread until the loop thread has run that work.
    main_loop_ = std::thread([this] { roles->main_loop->run(); });
    roles->main_loop->post_and_wait([] {});
}

std::vector<std::shared_ptr<FakeEncoder>> HostFixture::fakes() const {
    std::vector<std::shared_ptr<FakeEncoder>> list;
    const std::shared_ptr<const StreamManager::encoder_list_t> encoders = manager->encoders();
    for (const std::shared_ptr<TCEncoder>& encoder : *encoders) {
        // An encoder that is not a FakeEncoder, as with real_encoders, casts to null; the null is
        // kept so positions match the manager's list.
        list.push_back(std::dynamic_pointer_cast<FakeEncoder>(encoder));
    }
    return list;
}

void HostFixture::TearDown() {
    // Joinable only if run_main_loop was called; the loop is stopped first, or join would wait
    // forever.
    if (main_loop_.joinable()) {
        roles->main_loop->stop();
        main_loop_.join();
    }
    manager.reset();
    roles.reset();
    // Logging starts once per process; let the next test start it anew.
    Pivrel::Singleton<Pivrel::LogSwitch>::instance().exit();
    if (had_home_) {
        ::setenv("HOME", saved_home_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    // The base fixture is torn down last, mirroring SetUp, which sets it up first.
    ManagerFixture::TearDown();
}

void HostFixture::write_config(const std::string& ini) {
    Pivrel::pivrel_create_directory_recursive(config_folder());
    write_text(config_folder() + "/config.json",
               "{\"service_port\": " + std::to_string(service.port()) + "}");
    write_text(config_folder() + "/TavrineCapturer.ini", ini);
}

void HostFixture::start(uint64_t stream_type) {
    manager.reset(new StreamManager(*roles));
    video_encoder_factory_t factory = encoders.factory();
    // With real_encoders, videoEncoderFactory is asked to fill factory for encoder_setting; a
    // failure ends the test and prints the setting.
    if (real_encoders) {
        ASSERT_TRUE(videoEncoderFactory(encoder_setting, factory)) << encoder_setting;
    }
    manager->setEncoderFactory(factory);
    // The factory is set before initWith so the manager has it from the start.
    manager->initWith(stream_type);
}

std::vector<std::string> HostFixture::run_log(const std::string& log_folder) const {
    // For example, "Capture1" reads config_folder()/Capture1/run/run.log; a missing file gives an
    // empty list, since the first getline fails.
    std::ifstream file(config_folder() + "/" + log_folder + "/run/run.log");
    std::vector<std::string> messages;
    for (std::string line; std::getline(file, line);) {
        messages.push_back(line);
    }
    return messages;
}

bool system_logged(const Platform::Roles& roles, const std::string& message) {
    const std::vector<std::string> messages = roles.simulation.system_log->messages();
    // Matches a whole message exactly, unlike run_logged, which matches any substring of a line.
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

bool HostFixture::system_logged(const std::string& message) const { return ::system_logged(*roles, message); }

bool HostFixture::run_logged(const std::string& text, const std::string& log_folder) const {
    for (const std::string& line : run_log(log_folder)) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}
