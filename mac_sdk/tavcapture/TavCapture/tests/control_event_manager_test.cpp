#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/ControlEventManager.h"
#include "platform/platform.h"

namespace {

class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Settings settings;
        settings.backend = Platform::SIMULATED_BACKEND;
        std::string error;
        roles = Platform::create_roles(settings, error);
        ASSERT_TRUE(roles) << error;
        ::shm_unlink(name.c_str());
    }
    void TearDown() override { ::shm_unlink(name.c_str()); }

    // Creates the block beforehand with that size.
    void create(off_t size) {
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    off_t size() {
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        struct stat status {};
        ::fstat(fd, &status);
        ::close(fd);
        return status.st_size;
    }
    bool logged(const std::string& prefix) {
        for (const std::string& message : roles->simulation.system_log->messages()) {
            if (message.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

    const std::string name = "/tavcapture_test_shm_" + std::to_string(::getpid());
    std::unique_ptr<Platform::Roles> roles;
};

TEST_F(SharedMemoryTest, BlocksBelowSixteenBytesAreEnlargedLargerOnesKept) {
    struct Case {
        off_t existing;  // -1: no block yet
        off_t after;
    };
    for (const Case& c : {Case{-1, 16}, Case{0, 16}, Case{8, 16}, Case{16, 16}, Case{32, 32}}) {
        SCOPED_TRACE(c.existing);
        ::shm_unlink(name.c_str());
        if (c.existing >= 0) {
            create(c.existing);
        }
        ControlEventManager events(*roles->system_log, name);
        events.initShm();
        ASSERT_NE(events.sharedData(), nullptr);
        EXPECT_EQ(size(), c.after);
        events.sharedData()[0] = 1234567890123;  // the whole time field is writable
        events.sharedData()[1] = 0;
    }
    EXPECT_TRUE(logged("initShm"));
    EXPECT_FALSE(logged("open tavrine_mkoperator_shm failure"));
}

TEST_F(SharedMemoryTest, AFailedOpenIsLoggedAndLeavesNoMapping) {
    ControlEventManager events(*roles->system_log, "/not/a/valid/name");
    events.initShm();
    EXPECT_EQ(events.sharedData(), nullptr);
    EXPECT_TRUE(logged("open tavrine_mkoperator_shm failure, error: "));
}

}  // namespace
