/*
 * Answers with the simulated trust switch and counts a prompt whenever an untrusted caller asks
 * for one.
 */
#include "platform/headless/headless_accessibility.h"

namespace Platform {

bool HeadlessAccessibility::is_process_trusted(bool prompt) {
    const bool trusted = trusted_;
    if (!trusted && prompt) {
        ++prompts_;
    }
    return trusted;
}

}  // namespace Platform
