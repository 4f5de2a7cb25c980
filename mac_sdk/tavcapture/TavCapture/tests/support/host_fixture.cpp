#include "support/host_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "process_exit.h"
#include "filesystem/directory.h"
#include "service_connection.h"
#include "utility/log_switch.h"

void HostFixture::SetUp() {
    ManagerFixture::SetUp();
    const char* previous = ::getenv("HOME");
    had_home_ = previous != nullptr;
    saved_home_ = had_home_ ? previous : "";
    ::setenv("HOME", home.path().c_str(), 1);
    Platform::Settings settings;
    settings.backend = Platform::SIMULATED_BACKEND;
    settings.terminate = &process_exit::terminate;
    std::string error;
    roles = Platform::create_roles(settings, error);
    ASSERT_TRUE(roles) << error;
}

void HostFixture::TearDown() {
    manager.reset();
    roles.reset();
    // Logging starts once per process; let the next test start it anew.
    Pivrel::Singleton<Pivrel::LogSwitch>::instance().exit();
    if (had_home_) {
        ::setenv("HOME", saved_home_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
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
    manager->initWith(stream_type);
}

std::vector<std::string> HostFixture::run_log(const std::string& log_folder) const {
    std::ifstream file(config_folder() + "/" + log_folder + "/run/run.log");
    std::vector<std::string> messages;
    for (std::string line; std::getline(file, line);) {
        messages.push_back(line);
    }
    return messages;
}

bool HostFixture::system_logged(const std::string& message) const {
    const std::vector<std::string> messages = roles->simulation.system_log->messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}
