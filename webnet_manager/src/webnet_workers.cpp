// The session manager's worker threads. Each runs while the manager runs;
// the queue-driven ones sleep on their queue until woken by work or by exit.

#include "time/time.h"
#include "webnet_manager_impl.h"

void WebnetManagerImpl::handle_printer_recv_data_thread() {
    std::unique_lock<std::mutex> lock(printer_recv_mutex_);
    printer_recv_wake_.wait(lock, [this] { return !running_; });
}

void WebnetManagerImpl::handle_printer_send_data_thread() {
    std::unique_lock<std::mutex> lock(printer_send_mutex_);
    printer_send_wake_.wait(lock, [this] { return !running_; });
}

// ---- printer forwarding ------------------------------------------------------

bool WebnetManagerImpl::get_printer_scripts(std::string& install_script, std::string& remove_script) {
    // No printer can be installed on this platform.
    install_script.clear();
    remove_script.clear();
    return false;
}

void WebnetManagerImpl::clear_printer_buffer_data() {}

void WebnetManagerImpl::release_printers() {}
