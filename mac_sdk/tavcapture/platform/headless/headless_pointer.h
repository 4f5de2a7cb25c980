#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_POINTER_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_POINTER_H

#include <memory>
#include <mutex>

#include "platform/display_service.h"
#include "platform/simulation.h"
#include "thread/mutex.h"

namespace Platform {

// The simulated machine's pointer, shared by what moves it and what draws it.
class HeadlessPointer : public PointerState {
public:
    explicit HeadlessPointer(std::shared_ptr<DisplayService> displays);

    point_t location() const override;
    void move_to(point_t location) override;

private:
    const std::shared_ptr<DisplayService> displays_;
    // Guards the two fields below; nothing is called while it is held.
    mutable Pivrel::Mutex mutex_;
    bool moved_ GUARDED_BY(mutex_);
    point_t location_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
