/*
 * Runs the network side of the session manager for one configuration. init validates the
 * parameters, then start brings up worker threads, the web, loopback raw-TCP and ENet UDP
 * transports, a destroy timer and the printer scripts; any failure makes init call exit, which
 * undoes whatever had started. Workers share the running_ flag, cleared under each queue's mutex
 * when they are woken, while the session registry, printer scripts, counters and service_ change
 * under the recursive mutex_. exit stops the timer and detect thread, then the transports, then
 * joins the workers before freeing sessions and buffers.
 */
#include "webnet_manager_impl.h"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <system_error>

#include "webnet_log.h"

namespace {

// Turns the std::system_error that std::thread throws when no thread can be created into false, so
// start can log which worker failed; worker is then left as it was.
bool start_thread(std::thread& worker, void (WebnetManagerImpl::*body)(), WebnetManagerImpl* self) {
    try {
        worker = std::thread(body, self);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace

WebnetManagerImpl::WebnetManagerImpl() = default;

// exit does nothing when no run is active, so the registry and the service connection are still
// released here after an earlier exit.
WebnetManagerImpl::~WebnetManagerImpl() {
    exit();
    // Sessions registered without a run (or left by one) are freed as well.
    clear_webnet_connections();
    service_connection_.reset();
}

// running_ is set before any worker starts because exit returns at once while it is false, and the
// failure path below relies on exit to join whatever start created. Both change stamps are zeroed,
// so get_states reports no change until last_change_time_ is stamped again.
bool WebnetManagerImpl::init(WebnetServiceBase* service, const webnet_params_t& params) {
    exit();
    WEBNET_LOG(DBG_LEVEL, "webnet manager init begin");
    running_ = true;
    last_change_time_ = 0;
    last_reported_time_ = 0;
    if (!validate(service, params) || !start(service, params)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure");
        exit();
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "webnet manager init success");
    return true;
}

bool WebnetManagerImpl::validate(WebnetServiceBase* service, const webnet_params_t& params) {
    const char* failure = nullptr;
    if (service == nullptr) {
        failure = "webnet manager init failure while webnet service is invalid";
    } else if (params.websocket_enable && params.websocket_port == 0) {
        failure = "webnet manager init failure while tcp port is invalid";
    } else if (params.udp_enable && params.udp_port == 0) {
        failure = "webnet manager init failure while udp port is invalid";
    } else if (!params.websocket_enable && params.raw_tcp_type == webnet_params_t::RAW_TCP_NONE &&
               !params.udp_enable) {
        failure = "webnet manager init failure while both tcp and udp were turn off";
    } else if (params.access_type == access_t::ONLINE_KEY &&
               !http_parse_url(std::string(params.access_target,
                                           strnlen(params.access_target, sizeof(params.access_target))),
                               online_host_, online_port_, online_path_)) {
        failure = "webnet manager init failure while parse http online access target failed";
    } else if (params.access_type == access_t::ONLINE_KEY &&
               std::strncmp(params.access_target, "https", 5) == 0) {
        // No TLS client is built in, and the credential must not travel in clear.
        failure = "webnet manager init failure while online access target needs tls";
    }
    if (failure != nullptr) {
        WEBNET_LOG(ERR_LEVEL, "%s", failure);
        return false;
    }
    return true;
}

bool WebnetManagerImpl::start(WebnetServiceBase* service, const webnet_params_t& params) {
    // Both character arrays are cut at their last byte, so later code can read them as C strings
    // even if the caller filled them to the end; a negative zstd_level selects zstd's default
    // level.
    params_ = params;
    params_.access_target[sizeof(params_.access_target) - 1] = '\0';
    params_.printer_ip[sizeof(params_.printer_ip) - 1] = '\0';
    if (params_.zstd_level < 0) {
        params_.zstd_level = ZSTD_defaultCLevel();
    }
    service_ = service;

    // Only the printer receive thread depends on printer_enable; the send thread is started in
    // every run.
    if (params_.printer_enable &&
        !start_thread(printer_recv_thread_, &WebnetManagerImpl::handle_printer_recv_data_thread, this)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while create printer recv data handle thread");
        return false;
    }
    if (!start_thread(printer_send_thread_, &WebnetManagerImpl::handle_printer_send_data_thread, this)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while create printer send data handle thread");
        return false;
    }
    if (web_manager_started() && !start_web_manager()) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while websocket manager init on port (%d)",
                   static_cast<int>(params_.websocket_port));
        return false;
    }
    // first and second receive the bound port for PORT1 or PORT2 and stay zero when raw TCP is
    // off, so the service connection below exists only when a loopback port was bound.
    unsigned short first = 0;
    unsigned short second = 0;
    if (!start_raw_tcp_manager(first, second)) {
        return false;
    }
    if (first != 0 || second != 0) {
        WEBNET_LOG(DBG_LEVEL, "notify bind port (%d %d)", static_cast<int>(first), static_cast<int>(second));
        service_connection_.reset();
        service_connection_ = std::make_unique<service_connection>();
        service_connection_->init(service_, first, second);
    }
    if (params_.udp_enable && !start_udp()) {
        return false;
    }
    if (!start_thread(detect_thread_, &WebnetManagerImpl::handle_webnet_detect_thread, this)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while create webnet detect handle thread");
        return false;
    }
    // The timer is tied to this object's on_timer, which frees sessions once their deletion is
    // due.
    if (!destroy_timer_.init(this, 500)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while destroy timer init");
        return false;
    }
    // Controllers may already ask for printers: the scripts change under the
    // recursive mutex, which the install handler holds.
    std::string script;
    std::string second_script;
    if (!get_printer_scripts(script, second_script)) {
        WEBNET_LOG(WAR_LEVEL, "webnet manager init warning while get printer scripts failed");
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    printer_script_ = script;
    printer_second_script_ = second_script;
    return true;
}

// exit uses the same test, so the web manager is stopped exactly when it was started, including
// online-key access with the websocket off.
bool WebnetManagerImpl::web_manager_started() const {
    return params_.websocket_enable || params_.access_type == access_t::ONLINE_KEY;
}

bool WebnetManagerImpl::start_web_manager() {
    BoostWeb::ServiceNode node;
    node.host = "0.0.0.0";
    node.port = params_.websocket_port;
    node.root = "/";
    node.timeout = 15;
    node.body_limit = 0;
    node.protocols = params_.websocket_enable ? 4 : 1;
    // An exception from init becomes false, so init's cleanup path runs instead of the exception
    // leaving start half done.
    try {
        return web_manager_.init(this, &node, 1, true, nullptr, nullptr, 5);
    } catch (const std::exception&) {
        return false;  // a start-up failure like any other: logged by the caller
    }
}

// Picks the configured port and the out parameter matching raw_tcp_type; RAW_TCP_NONE starts
// nothing and succeeds with both ports zero. For example PORT1 with port 5000 in use fails the
// first init, retries with port 0, and first receives the port the system chose. A configured port
// of 0 gets no second try, and on failure the out value is reset to 0.
bool WebnetManagerImpl::start_raw_tcp_manager(unsigned short& first, unsigned short& second) {
    unsigned short port = 0;
    unsigned short* bound = nullptr;
    if (params_.raw_tcp_type == webnet_params_t::RAW_TCP_PORT1) {
        port = params_.raw_tcp_port1;
        bound = &first;
    } else if (params_.raw_tcp_type == webnet_params_t::RAW_TCP_PORT2) {
        port = params_.raw_tcp_port2;
        bound = &second;
    } else {
        return true;
    }
    // A taken port falls back once to any free port; the local service is
    // told the port actually bound.
    if (raw_tcp_manager_.init(this, "127.0.0.1", port, *bound) ||
        (port != 0 && raw_tcp_manager_.init(this, "127.0.0.1", 0, *bound))) {
        return true;
    }
    *bound = 0;
    WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while raw tcp manager init on port (%d)",
               static_cast<int>(port));
    return false;
}

// The receive thread starts before ENet; if ENet then fails, exit joins that thread through
// stop_worker. The port goes in as a local copy, so params_.udp_port keeps its configured value.
bool WebnetManagerImpl::start_udp() {
    if (!start_thread(udp_recv_thread_, &WebnetManagerImpl::handle_udp_recv_data_thread, this)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while create udp recv data handle thread");
        return false;
    }
    unsigned short port = params_.udp_port;
    if (!enet_manager_.init(this, "0.0.0.0", &port, 1)) {
        WEBNET_LOG(ERR_LEVEL, "webnet manager init failure while enet manager init on port (%d)",
                   static_cast<int>(params_.udp_port));
        return false;
    }
    return true;
}

// Returns at once unless a run is active, so repeated calls and calls from init or the destructor
// do nothing extra. Registry connections are released both before the transports stop and once
// more after them.
void WebnetManagerImpl::exit() {
    if (!running_) {
        return;
    }
    WEBNET_LOG(DBG_LEVEL, "webnet manager exit begin");
    running_ = false;
    // The printer threads end now; they are joined once the transports,
    // whose callbacks may still queue printer blocks, have stopped.
    wake_worker(printer_recv_mutex_, printer_recv_wake_);
    wake_worker(printer_send_mutex_, printer_send_wake_);
    destroy_timer_.exit();
    clear_connections();

    WEBNET_LOG(DBG_LEVEL, "webnet manager exit while webnet detect handle thread exit begin");
    detector_.wake();
    if (detect_thread_.joinable()) {
        detect_thread_.join();
    }
    WEBNET_LOG(DBG_LEVEL, "webnet manager exit while webnet detect handle thread exit end");

    // No transport is stopped under the recursive mutex: their threads may
    // be waiting for it in a callback.
    if (web_manager_started()) {
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while websocket manager exit begin");
        web_manager_.exit();
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while websocket manager exit end");
    }
    if (params_.raw_tcp_type != webnet_params_t::RAW_TCP_NONE) {
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while raw tcp manager exit begin");
        raw_tcp_manager_.exit();
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while raw tcp manager exit end");
    }
    if (params_.udp_enable) {
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while enet manager exit begin");
        enet_manager_.exit();
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while enet manager exit end");
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while udp recv data handle thread exit begin");
        stop_worker(udp_recv_thread_, udp_recv_mutex_, udp_recv_wake_);
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while udp recv data handle thread exit end");
        clear_udp_recv_data();
    }
    if (printer_recv_thread_.joinable()) {
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while printer recv data handle thread exit begin");
        stop_worker(printer_recv_thread_, printer_recv_mutex_, printer_recv_wake_);
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while printer recv data handle thread exit end");
    }
    if (printer_send_thread_.joinable()) {
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while printer send data handle thread exit begin");
        stop_worker(printer_send_thread_, printer_send_mutex_, printer_send_wake_);
        WEBNET_LOG(DBG_LEVEL, "webnet manager exit while printer send data handle thread exit end");
    }
    // The listeners stop first, so no block they queue outlives the run.
    release_printers();
    clear_printer_buffer_data();
    clear_connections();
    clear_webnet_connections();
    clear_connection_data();

    // validate fills the online address only for online-key access, so it is cleared here to keep
    // a later run with another access type from holding old values.
    online_host_.clear();
    online_port_ = 0;
    online_path_.clear();
    {
        // service_ becomes null under the recursive mutex; request handlers test it before calling
        // the host, and the zeroed controller_count_ makes is_connection_enable false.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        printer_script_.clear();
        printer_second_script_.clear();
        printer_port_counter_ = 0;
        gamepad_count_ = 0;
        controller_count_ = 0;
        service_ = nullptr;
        registry_.clear_history();
    }
    detector_.clear();
    WEBNET_LOG(DBG_LEVEL, "webnet manager exit end");
}

// A worker that was never started is skipped; otherwise it is woken and joined, so this blocks
// until the thread returns.
void WebnetManagerImpl::stop_worker(std::thread& worker, std::mutex& mutex, std::condition_variable& wake) {
    if (!worker.joinable()) {
        return;
    }
    wake_worker(mutex, wake);
    worker.join();
}

// running_ is one flag for all workers, so waking any one queue also tells every other worker to
// stop once it next checks.
void WebnetManagerImpl::wake_worker(std::mutex& mutex, std::condition_variable& wake) {
    // The flag changes under the queue's mutex, so a worker that has just
    // found it set and its queue empty is already waiting when notified.
    std::lock_guard<std::mutex> lock(mutex);
    running_ = false;
    wake.notify_all();
}

void WebnetManagerImpl::clear_udp_recv_data() {
    std::lock_guard<std::mutex> lock(udp_recv_mutex_);
    udp_recv_queue_.clear();
}

bool WebnetManagerImpl::is_connection_enable() const { return controller_count_.load() != 0; }

// changed is true once per new stamp: with last_change_time_ at 100 and last_reported_time_ at 50
// it is true and the reported time becomes 100, and the next call reports false until the stamp
// moves again. The stamps are read before mutex_ is taken, and the return value says whether the
// registry yielded any state.
bool WebnetManagerImpl::get_states(std::map<std::string, webnet_state_t>& states, bool& changed) {
    const uint64_t change = last_change_time_.load();
    changed = last_reported_time_.load() < change;
    if (changed) {
        last_reported_time_ = change;
    }
    states.clear();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    registry_.collect_states(states);
    return !states.empty();
}

// ---- session registry ----------------------------------------------------

bool WebnetManagerImpl::append_safe_webnet_connection(std::unique_ptr<webnet_connection_t> session) {
    // Ownership of the session passes to the registry, which is also told whether online-key
    // access is configured.
    return registry_.append(std::move(session), params_.access_type == access_t::ONLINE_KEY);
}

void WebnetManagerImpl::remove_safe_webnet_connection(webnet_connection_t* session) {
    registry_.remove(session);
}

// No lock is taken here; on_timer holds mutex_ around this call.
void WebnetManagerImpl::destroy_safe_webnet_connection(unsigned long long now) { registry_.destroy_due(now); }

bool WebnetManagerImpl::get_fast_webnet_connection(std::vector<webnet_connection_t*>& out) const {
    return registry_.snapshot(out);
}

void WebnetManagerImpl::clear_connections() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    registry_.release_connections();
}

void WebnetManagerImpl::clear_webnet_connections() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    registry_.clear();
}

// deletion_due is checked before mutex_ is taken, so ticks with nothing due never wait on the
// handlers; both timer arguments are ignored.
void WebnetManagerImpl::on_timer(bool /*first*/, unsigned long /*count*/) {
    const uint64_t now = registry_.now_seconds();
    if (!registry_.deletion_due(now)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    destroy_safe_webnet_connection(now);
}

// Replaces the clock the registry reads in now_seconds, which decides when on_timer finds a
// deletion due.
void WebnetManagerImpl::set_clock(WebnetRegistry::clock_function_t clock) { registry_.set_clock(clock); }

// ---- online-access address -------------------------------------------------

bool WebnetManagerImpl::http_parse_url(const std::string& url, std::string& host, unsigned short& port,
                                       std::string& path) {
    size_t host_start = 0;
    if (url.compare(0, 4, "http") == 0) {
        const size_t scheme_end = url.find("://");
        if (scheme_end == std::string::npos) {
            return false;
        }
        host_start = scheme_end + 3;
    }
    const size_t slash = url.find('/', host_start);
    if (slash == std::string::npos) {
        return false;
    }
    // Only the authority may carry the port separator.
    const size_t colon = url.find(':', host_start);
    if (colon == std::string::npos || colon > slash) {
        host = url.substr(host_start, slash - host_start);
        // Without an explicit port the scheme decides: 443 for https, 80 for anything else,
        // including no scheme.
        port = url.compare(0, 5, "https") == 0 ? 443 : 80;
    } else {
        const std::string digits = url.substr(colon + 1, slash - colon - 1);
        // One to five digits only, so stoul below cannot throw and 99999 is still caught by the
        // range test; port 0 is refused as well.
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            return false;
        }
        const unsigned long value = std::stoul(digits);
        if (value == 0 || value > 65535) {
            return false;
        }
        host = url.substr(host_start, colon - host_start);
        port = static_cast<unsigned short>(value);
    }
    path = url.substr(slash);
    return true;
}
