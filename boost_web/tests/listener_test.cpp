// How the listener goes on after a failed accept: out of descriptors it
// tries again a little later instead of spinning, and serves the waiting
// connection once descriptors are free again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/web_test_support.h"

namespace BoostWeb::test {
namespace {

using namespace std::chrono_literals;

// The highest descriptor open in the process.
int highest_descriptor() {
    int highest = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = ::readdir(dir))
        highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
    return highest;
}

// Takes every free descriptor below a lowered limit for the lifetime of the
// object, then gives them and the limit back.
class DescriptorShortage {
public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest_descriptor() + 32);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            taken_.push_back(fd);
        }
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorShortage() {
        for (int fd : taken_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool exhausted_ = false;
};

TEST(ListenerTest, AcceptOutOfDescriptorsIsRetriedLaterAndTheConnectionIsServed) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers check memory through a pipe of their own, which cannot be opened while the
    // process is out of descriptors; their checks then report errors that are not there.
    GTEST_SKIP() << "needs a process whose own checks take no descriptors";
#endif
    Server server;
    ASSERT_TRUE(server.start(protocol_http));
    // The client's socket exists before the shortage; connecting needs no new descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string accept_error = "error listener accept " + std::to_string(EMFILE);
    size_t reports = 0;
    {
        DescriptorShortage shortage;
        ASSERT_TRUE(shortage.exhausted());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // The accept fails and is tried again: reported again, but not in a tight loop.
        ASSERT_TRUE(server.service.wait_for(accept_error, 2));
        const size_t first = server.service.count(accept_error);
        quiet_for(1s);
        reports = server.service.count(accept_error) - first;
    }
    EXPECT_LE(reports, 10u * SLOWDOWN);  // one about every 200 ms
    const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(server.service.wait_for("handle_request GET /x"));
    std::string answer;
    char chunk[4096];
    timeval limit{scaled_ms(MUST_HAPPEN_MS) / 1000, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    for (ssize_t n; (n = ::recv(client, chunk, sizeof(chunk), 0)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    ::close(client);
    EXPECT_EQ(parse_response(answer).status, 200);
    server.manager.exit();
}

}  // namespace
}  // namespace BoostWeb::test
