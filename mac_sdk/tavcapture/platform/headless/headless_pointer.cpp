/*
 * Tracks the simulated pointer as the last move, or before any move the centre of the main
 * display. That centre is looked up on each call, so it follows display changes.
 */
#include "platform/headless/headless_pointer.h"

namespace Platform {

HeadlessPointer::HeadlessPointer(std::shared_ptr<DisplayService> displays)
    : displays_(std::move(displays)), moved_(false), location_{0, 0} {}

point_t HeadlessPointer::location() const {
    {
        Pivrel::MutexLock lock(mutex_);
        if (moved_) {
            return location_;
        }
    }
    // A 1920 by 1080 main display at the origin gives (960, 540).
    const rect_t main = displays_->bounds(displays_->main_display());
    return point_t{main.x + main.width / 2, main.y + main.height / 2};
}

void HeadlessPointer::move_to(point_t location) {
    Pivrel::MutexLock lock(mutex_);
    moved_ = true;
    location_ = location;
}

}  // namespace Platform
