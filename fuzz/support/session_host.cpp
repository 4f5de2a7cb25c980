/*
 * Builds the process-wide session host. Termination requests are made no-ops, a config naming the
 * fake service's port is written, and the manager starts with raw TCP type 1 and multiple
 * controllers; a failed start aborts.
 */
#include "support/session_host.h"

#include <cstdlib>
#include <string>

#include "process_exit.h"

namespace {

void keep_running(int, bool) {}

}  // namespace

SessionHost::SessionHost() {
    process_exit::set_terminate_function(keep_running);
    EXTERN_CONFIG_PATH = write_service_config("{\"service_port\": " + std::to_string(service.port()) + "}");
    webnet_params_t params{};
    params.raw_tcp_type = static_cast<webnet_params_t::raw_tcp_type_t>(1);
    params.multi_controller = true;
    if (!manager.init(&control, params)) {
        std::abort();
    }
}

SessionHost& session_host() {
    static SessionHost* host = new SessionHost();  // lives until the process ends
    return *host;
}
