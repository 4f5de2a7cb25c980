#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_ACCESSIBILITY_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_ACCESSIBILITY_H

#include <atomic>
#include <memory>

#include "platform/accessibility.h"
#include "platform/system_log.h"

namespace Platform {

// The X server trusts every client that it lets make up input: the process
// is trusted when the server has the XTest extension. The prompt is a line
// on the system log that says controllers' input cannot be applied, written
// the first time an untrusted process asks with one.
class DesktopAccessibility : public Accessibility {
public:
    DesktopAccessibility(bool takes_synthetic_input, std::shared_ptr<SystemLog> system_log);

    bool is_process_trusted(bool prompt) override;

private:
    const bool trusted_;
    const std::shared_ptr<SystemLog> system_log_;
    std::atomic<bool> prompted_{false};
};

}  // namespace Platform

#endif
