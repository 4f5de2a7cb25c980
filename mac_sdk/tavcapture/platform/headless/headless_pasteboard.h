#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_PASTEBOARD_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_PASTEBOARD_H

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/pasteboard.h"
#include "platform/simulation.h"
#include "thread/mutex.h"

namespace Platform {

// The simulated machine's pasteboard, in memory: text or an image, and the
// change count.
class HeadlessPasteboard : public Pasteboard, public PasteboardSimulation {
public:
    HeadlessPasteboard() = default;

    int64_t change_count() override;
    bool has_text() override;
    bool text(std::string& text) override;
    void clear() override;
    bool write_text(const std::string& text) override;

    void copy_text(const std::string& text) override;
    void copy_image() override;

private:
    // Guards the fields below; nothing is called while it is held.
    Pivrel::Mutex mutex_;
    int64_t change_count_ GUARDED_BY(mutex_) = 0;
    bool has_text_ GUARDED_BY(mutex_) = false;
    std::string text_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
