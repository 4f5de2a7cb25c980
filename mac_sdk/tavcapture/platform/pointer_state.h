#ifndef TAVCAPTURE_PLATFORM_POINTER_STATE_H
#define TAVCAPTURE_PLATFORM_POINTER_STATE_H

namespace Platform {

// A point in global display coordinates, in points.
struct point_t {
    double x;
    double y;
};

// Where a simulated machine's pointer is: posted input moves it, captured
// pictures show it. Thread-safe.
class PointerState {
public:
    virtual ~PointerState() = default;

    // Until the first move, the centre of the main display as it is now.
    virtual point_t location() const = 0;
    virtual void move_to(point_t location) = 0;
};

}  // namespace Platform

#endif
