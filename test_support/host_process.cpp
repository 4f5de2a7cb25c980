/*
 * Prepares a fresh HOME for the host, starts it as a child process, and lets tests check its
 * registration, memory and log lines. The constructor writes both configuration files before
 * launching, so the host finds the fake service's port and its raw-TCP port at startup.
 */
#include "test_support/host_process.h"

#include <fstream>

#include "filesystem/directory.h"
#include "test_support/control_steps.h"
#include "test_support/loopback.h"
#include "test_support/resident_memory.h"

HostProcess::HostProcess(const std::string& binary, const std::string& displays,
                         const std::map<std::string, std::string>& environment,
                         const std::vector<std::string>& launcher) {
    const std::string folder = home.path() + "/.config/TavrineHost";
    Pivrel::pivrel_create_directory_recursive(folder);
    port = free_port();
    write_text(folder + "/config.json", "{\"service_port\": " + std::to_string(service.port()) + "}");
    // The raw_tcp section's port1 entry matches the "port1" argument passed to the binary below.
    write_text(folder + "/TavrineCapturer.ini", "[raw_tcp]\nport1 = " + std::to_string(port) + "\n");
    // Defaults for a headless run. Entries in environment with the same name replace these, and
    // others are added.
    std::map<std::string, std::string> variables{{"HOME", home.path()},
                                                 {"TAVRINE_PLATFORM", "headless"},
                                                 {"TAVRINE_HEADLESS_DISPLAYS", displays},
                                                 {"TAVRINE_HEADLESS_SCREEN_CONTENT", ""}};
    for (const auto& variable : environment) {
        variables[variable.first] = variable.second;
    }
    std::vector<std::string> command = launcher;
    command.insert(command.end(), {binary, "port1"});
    process.reset(new ChildProcess(command, variables));
}

bool HostProcess::registered(int timeout_ms) {
    local_service::register_capturer_port registration;
    // True only when the process started, a registration arrived and its free_port equals the port
    // written to the ini.
    return process->started() && accept_registration(service, registration, timeout_ms) &&
           registration.free_port() == int32_t(port);
}

long HostProcess::resident_kib() const { return ::resident_kib(process->pid()); }

bool HostProcess::run_logged(const std::string& text) const {
    // Reads the Capture1 run log line by line; a missing file gives false.
    std::ifstream log(home.path() + "/.config/TavrineHost/Capture1/run/run.log");
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}
