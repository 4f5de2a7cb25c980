#include "TavCapture/ControlEventManager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char* const ControlEventManager::SHM_NAME = "/tavrine_mkoperator_shm";

ControlEventManager::ControlEventManager(Platform::SystemLog& systemLog, const std::string& shmName)
    : systemLog_(systemLog),
      shmName_(shmName),
      clickCount(0),
      flags(0),
      mouseButtonType(0),
      m_mkoperator_shm_fd(-1),
      m_shared_data(nullptr) {}

ControlEventManager::~ControlEventManager() {
    if (m_shared_data != nullptr) {
        ::munmap(m_shared_data, SHM_SIZE);
    }
    if (m_mkoperator_shm_fd >= 0) {
        ::close(m_mkoperator_shm_fd);
    }
}

void ControlEventManager::initShm() {
    systemLog_.log("initShm");
    const int fd = ::shm_open(shmName_.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        systemLog_.log("open tavrine_mkoperator_shm failure, error: %s", std::strerror(errno));
        return;
    }
    // Mapping more than the block holds would fault on the first write.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size < static_cast<off_t>(SHM_SIZE) &&
        ::ftruncate(fd, SHM_SIZE) != 0) {
        systemLog_.log("ftruncate error: %s", std::strerror(errno));
        ::close(fd);
        return;
    }
    void* mapped = ::mmap(nullptr, SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        systemLog_.log("mmap failure, error:%s", std::strerror(errno));
        ::close(fd);
        return;
    }
    m_mkoperator_shm_fd = fd;
    m_shared_data = static_cast<int64_t*>(mapped);
}
