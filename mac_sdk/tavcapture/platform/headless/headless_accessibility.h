#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_ACCESSIBILITY_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_ACCESSIBILITY_H

#include <atomic>
#include <cstdint>

#include "platform/accessibility.h"
#include "platform/simulation.h"

namespace Platform {

// The simulated machine's trust: what its switch says, and a prompt counted
// each time an untrusted process asks with one.
class HeadlessAccessibility : public Accessibility, public AccessibilitySimulation {
public:
    HeadlessAccessibility() = default;

    bool is_process_trusted(bool prompt) override;

    void set_trusted(bool trusted) override { trusted_ = trusted; }
    uint64_t prompts_shown() const override { return prompts_; }

private:
    std::atomic<bool> trusted_{true};
    std::atomic<uint64_t> prompts_{0};
};

}  // namespace Platform

#endif
