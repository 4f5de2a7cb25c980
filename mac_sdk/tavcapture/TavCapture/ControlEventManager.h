#ifndef TAVCAPTURE_TAVCAPTURE_CONTROLEVENTMANAGER_H
#define TAVCAPTURE_TAVCAPTURE_CONTROLEVENTMANAGER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/system_log.h"

// The input injector. It also publishes, in a small shared-memory block that
// other processes read, the time of the last injected button or key event.
class ControlEventManager {
public:
    static const char* const SHM_NAME;  // "/tavrine_mkoperator_shm"
    static const size_t SHM_SIZE = 16;

    explicit ControlEventManager(Platform::SystemLog& systemLog, const std::string& shmName = SHM_NAME);
    // Unmaps the shared memory; the block itself stays for other processes.
    ~ControlEventManager();
    ControlEventManager(const ControlEventManager&) = delete;
    ControlEventManager& operator=(const ControlEventManager&) = delete;

    // Creates or opens the shared memory and maps it for the life of the
    // process; on failure it logs why and input goes on without it. A block
    // smaller than 16 bytes is enlarged first, a larger one kept as it is.
    void initShm();
    // The mapped time field, or null when the shared memory is not there.
    int64_t* sharedData() const { return m_shared_data; }

private:
    Platform::SystemLog& systemLog_;
    const std::string shmName_;

    // Left presses since the last reset; the click state of every button event.
    std::atomic<int64_t> clickCount;
    // Modifier flags of the last key event, applied to later events.
    std::atomic<uint64_t> flags;
    // Button of the last button event: 0 left, 1 right, 2 centre.
    std::atomic<uint32_t> mouseButtonType;
    int m_mkoperator_shm_fd;
    int64_t* m_shared_data;
};

#endif
