#ifndef TEST_SUPPORT_PRIVATE_X_SERVER_H
#define TEST_SUPPORT_PRIVATE_X_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

// An Xvfb of a test's own, on a free display number, with a black root
// window; stopped on destruction.
class PrivateXServer {
public:
    // `screen` is WIDTHxHEIGHTxDEPTH; `options` go to Xvfb as they are.
    explicit PrivateXServer(const std::string& screen = "1280x720x24",
                            const std::vector<std::string>& options = {});
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool started() const { return !name_.empty(); }
    pid_t pid() const { return pid_; }
    // The display name, ":N"; empty when the server did not start.
    const std::string& name() const { return name_; }
    // Why the server did not start.
    const std::string& error() const { return error_; }

private:
    pid_t pid_;
    std::string name_;
    std::string error_;
};

#endif
