#ifndef TAVCAPTURE_PLATFORM_ACCESSIBILITY_H
#define TAVCAPTURE_PLATFORM_ACCESSIBILITY_H

#include <cstdint>

namespace Platform {

// Whether the machine trusts this process to act for its user: to put input
// into its input stream as if the user made it. Thread-safe.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // With `prompt`, an untrusted process also shows the user that it is not
    // trusted, in the backend's own way; the answer is the same.
    virtual bool is_process_trusted(bool prompt) = 0;
};

// The switch a simulated machine's trust follows, and what its user saw.
class AccessibilitySimulation {
public:
    virtual ~AccessibilitySimulation() = default;

    // Trusted until switched off.
    virtual void set_trusted(bool trusted) = 0;
    // How many times the user was shown that the process is not trusted.
    virtual uint64_t prompts_shown() const = 0;
};

}  // namespace Platform

#endif
