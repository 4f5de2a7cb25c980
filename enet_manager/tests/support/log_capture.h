#ifndef ENET_MANAGER_TESTS_LOG_CAPTURE_H
#define ENET_MANAGER_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

// Runs the system's logging into a fresh folder for as long as it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The run log's lines so far.
    std::vector<std::string> run_lines() const;
    // True when some run-log line is an error record ending in message.
    bool has_error(const std::string& message) const;

private:
    std::string folder;
};

#endif
