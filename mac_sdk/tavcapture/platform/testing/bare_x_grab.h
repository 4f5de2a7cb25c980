#ifndef TAVCAPTURE_PLATFORM_TESTING_BARE_X_GRAB_H
#define TAVCAPTURE_PLATFORM_TESTING_BARE_X_GRAB_H

#include <cstdint>
#include <memory>
#include <string>

// A bare shared-memory grab of an X screen's top-left rectangle, the
// baseline the desktop backend's capture is measured against.
class BareXGrab {
public:
    // Null when the X server cannot be reached.
    static std::unique_ptr<BareXGrab> open(const std::string& x_display, int width, int height);
    ~BareXGrab();
    BareXGrab(const BareXGrab&) = delete;
    BareXGrab& operator=(const BareXGrab&) = delete;

    // Fills the screen with bands of colour, something to capture.
    void paint_bands();
    // The pixels (32 bits each) of a fresh grab.
    const uint8_t* grab();
    int stride() const;

private:
    struct State;
    explicit BareXGrab(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

#endif
