// The platform hooks of printer forwarding. This platform installs no local
// printers: each hook does nothing and fails, unless a test has put its own
// in place.

#include <atomic>

#include "webnet_printer.h"

namespace {

bool no_scripts(std::string& script, std::string& second_script) {
    script.clear();
    second_script.clear();
    return false;
}

bool no_install(std::vector<printer_params_t>& /*printers*/, const std::string& /*script*/,
                const std::string& /*second_script*/) {
    return false;
}

bool no_remove(std::vector<printer_params_t>& /*printers*/, const std::string& /*script*/) { return false; }

const printer_platform::hooks_t PLATFORM_HOOKS = {&no_scripts, &no_install, &no_remove};

std::atomic<const printer_platform::hooks_t*> current_hooks{&PLATFORM_HOOKS};

}  // namespace

namespace printer_platform {

const hooks_t* set_hooks(const hooks_t* hooks) {
    const hooks_t* previous = current_hooks.exchange(hooks != nullptr ? hooks : &PLATFORM_HOOKS);
    return previous == &PLATFORM_HOOKS ? nullptr : previous;
}

}  // namespace printer_platform

bool get_printer_scripts(std::string& script, std::string& second_script) {
    return current_hooks.load()->get_scripts(script, second_script);
}

bool install_printers(std::vector<printer_params_t>& printers, const std::string& script,
                      const std::string& second_script) {
    return current_hooks.load()->install(printers, script, second_script);
}

bool remove_printers(std::vector<printer_params_t>& printers, const std::string& script) {
    return current_hooks.load()->remove(printers, script);
}
