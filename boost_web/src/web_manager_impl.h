/*
 * Declares the implementation behind WebManager: one event loop with its threads, signal handling
 * and a single TLS context, set up by init and torn down by exit, which the destructor also calls.
 */
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "web_service.h"

namespace BoostWeb {

// The event loop, its threads, the TLS context, the signal handling and the listeners.
class WebManagerImpl {
public:
    WebManagerImpl();
    ~WebManagerImpl();
    WebManagerImpl(const WebManagerImpl&) = delete;
    WebManagerImpl& operator=(const WebManagerImpl&) = delete;

    bool init(WebServiceBase* service, const ServiceNode* nodes, unsigned long node_count, bool is_file,
              const char* certificate, const char* key, unsigned long threads);
    void exit();
    void post_event(const std::function<void()>& event);
    bool create_ws_client(const char* host, const char* port, const char* target, const void* user_data,
                          unsigned long timeout);
    bool create_wss_client(const char* host, const char* port, const char* target, const void* user_data,
                           unsigned long timeout);

private:
    bool load_server_identity(bool is_file, const char* certificate, const char* key);
    bool load_authority(bool is_file, const char* certificate);
    bool start_listeners(const ServiceNode* nodes, unsigned long node_count,
                         const std::vector<boost::asio::ip::address_v4>& hosts, unsigned char cleared);
    void wait_for_signal();
    void run_loop();

    // Null until init and again after exit; create_ws_client, create_wss_client and post_event
    // check it.
    std::unique_ptr<boost::asio::io_context> context_;
    std::unique_ptr<boost::asio::signal_set> signals_;
    // Holds the loop open while it exists; exit resets it first.
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    // Made in the constructor and shared by every listener and every wss connector, so one context
    // carries both the server identity and the authorities that clients trust.
    boost::asio::ssl::context tls_;
    std::vector<std::thread> threads_;
    // Not owned; exit clears it.
    WebServiceBase* service_ = nullptr;
};

}  // namespace BoostWeb
