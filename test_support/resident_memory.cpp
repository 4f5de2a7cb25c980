/*
 * Finds the VmRSS line in /proc/<pid>/status, or in /proc/self/status for pid 0.
 */
#include "test_support/resident_memory.h"

#include <fstream>
#include <string>

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            // stol skips the spaces and stops at the kB unit.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}
