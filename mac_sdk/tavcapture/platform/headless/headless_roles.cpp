#include "platform/headless/headless_roles.h"

#include "platform/headless/headless_display_service.h"
#include "platform/src/common_roles.h"

namespace Platform {

std::unique_ptr<Roles> create_headless_roles(const Settings& settings, std::string& error) {
    std::vector<display_spec_t> displays;
    if (!HeadlessDisplayService::parse_displays(settings.displays, displays, error)) {
        return nullptr;
    }
    std::unique_ptr<Roles> roles(new Roles);
    fill_common_roles(settings, *roles);
    auto display_service = std::make_shared<HeadlessDisplayService>(displays);
    roles->display_service = display_service;
    roles->simulation.displays = display_service;
    return roles;
}

}  // namespace Platform
