#ifndef TEST_SUPPORT_CHILD_PROCESS_H
#define TEST_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/wait_limits.h"

// A program run for a test, its standard output and error collected
// together. A child still running at destruction is killed.
class ChildProcess {
public:
    // `environment` entries replace or add to this process's environment;
    // an empty value removes the variable.
    ChildProcess(const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string output();
    // Waits up to timeout_ms (scaled for the build, as below) for the output to contain text.
    bool wait_output(const std::string& text, int timeout_ms = MUST_HAPPEN_MS);
    bool signal(int number);
    // The exit status once the child has ended within timeout_ms, and its
    // output has been read to the end; -1 when it is still running, 128 +
    // the signal when a signal ended it.
    int wait_exit(int timeout_ms = MUST_HAPPEN_MS);

private:
    void read_output(int fd);

    pid_t pid_;
    int status_;
    std::mutex mutex_;  // guards output_ and ended_
    std::condition_variable grown_;
    std::string output_;
    bool ended_ = false;  // the output has been read to its end
    std::thread reader_;
};

#endif
