/*
 * Reports whether controllers' input can be applied, from the flag given at construction, and logs
 * once when it cannot.
 */
#include "platform/desktop/desktop_accessibility.h"

#include <utility>

namespace Platform {

DesktopAccessibility::DesktopAccessibility(bool takes_synthetic_input, std::shared_ptr<SystemLog> system_log)
    : trusted_(takes_synthetic_input), system_log_(std::move(system_log)) {}

bool DesktopAccessibility::is_process_trusted(bool prompt) {
    // exchange lets only the first prompting call write the line, even when several threads ask at
    // once.
    if (!trusted_ && prompt && !prompted_.exchange(true)) {
        system_log_->write("the X server has no XTest extension: input from controllers is not applied");
    }
    return trusted_;
}

}  // namespace Platform
