#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_CURSOR_SOURCE_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_CURSOR_SOURCE_H

#include <mutex>

#include "platform/cursor_source.h"
#include "platform/simulation.h"
#include "thread/mutex.h"

namespace Platform {

// The simulated machine's cursor: the arrow until a test shows another.
class HeadlessCursorSource : public CursorSource, public CursorSimulation {
public:
    HeadlessCursorSource();

    cursor_t current_cursor() override;

    cursor_t cursor(simulated_cursor_t name) const override;
    void show(const cursor_t& cursor) override;

private:
    const cursor_t arrow_;
    const cursor_t i_beam_;
    // Guards current_; nothing is called while it is held.
    Pivrel::Mutex mutex_;
    cursor_t current_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
