#ifndef TEST_SUPPORT_HOST_PROCESS_H
#define TEST_SUPPORT_HOST_PROCESS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/fake_local_service.h"
#include "test_support/temp_dir.h"

// The host executable as its own process, first instance, on the simulated
// machine with these displays, HOME in a fresh folder whose configuration
// names a fake local service of this process and a free raw-TCP port;
// `environment` adds to or replaces the process's variables; `launcher`, when
// given, is the command that runs it (e.g. taskset and its options).
class HostProcess {
public:
    HostProcess(const std::string& binary, const std::string& displays,
                const std::map<std::string, std::string>& environment = {},
                const std::vector<std::string>& launcher = {});

    // Accepts the link, answers the check and reads the registration; true
    // once the host has registered its port.
    bool registered(int timeout_ms = 30000);
    // The process's resident memory in KiB; 0 when it cannot be read.
    long resident_kib() const;
    // Whether a line of the host's run log holds the text.
    bool run_logged(const std::string& text) const;

    TempDir home;
    FakeLocalService service;
    unsigned short port = 0;
    std::unique_ptr<ChildProcess> process;
};

#endif
