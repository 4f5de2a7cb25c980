#ifndef TAVCAPTURE_PLATFORM_ACCESSIBILITY_H
#define TAVCAPTURE_PLATFORM_ACCESSIBILITY_H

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

}  // namespace Platform

#endif
