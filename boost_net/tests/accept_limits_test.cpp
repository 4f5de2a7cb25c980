#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/tcp_test_support.h"
#include "tcp_manager.h"

using namespace TcpTest;

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Out of descriptors, the listener waits before accepting again instead of
// spinning, and accepts the waiting client once descriptors are free.
TEST(TcpAcceptLimits, OutOfDescriptorsBacksOffAndRecovers) {
    RecordingService service;
    unsigned short port_arg = 0, port = 0;
    {
        // Destroys a prepared session once while descriptors are plentiful:
        // UBSan checks dynamic types through a pipe the first time it meets
        // one, which would fail with the limit below.
        BoostNet::TcpManager warm_up;
        ASSERT_TRUE(warm_up.init(&service, 1, "127.0.0.1", &port_arg, 1, nullptr, nullptr, nullptr));
    }
    BoostNet::TcpManager manager;
    ASSERT_TRUE(manager.init(&service, 1, "127.0.0.1", &port_arg, 1, nullptr, nullptr, &port));

    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    // Room for the client's socket only: the accept that follows has none.
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    Client client(port);
    const auto window = 400ms;
    double cpu_before = cpu_seconds();
    quiet_for(window);
    double cpu_used = cpu_seconds() - cpu_before;
    EXPECT_EQ(service.count("accept"), 0u);

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(service.wait_for("accept"));
    // A spinning loop would use the processor for about the whole window.
    EXPECT_LT(cpu_used, 0.5 * SLOWDOWN * std::chrono::duration<double>(window).count())
        << "the accept loop spun while out of descriptors";
}
