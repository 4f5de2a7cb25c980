#pragma once

#include <functional>

#include "http_message.h"
#include "web_service.h"

namespace BoostWeb {

class WebManagerImpl;

// Starts and stops the HTTP and WebSocket library. Not thread-safe: init, exit and
// post_event come from one thread at a time, and never from a callback.
class WebManager {
public:
    WebManager();
    ~WebManager();
    WebManager(const WebManager&) = delete;
    WebManager& operator=(const WebManager&) = delete;

    // With nodes, certificate and key are the server's chain and private key; without nodes,
    // certificate is the authority that TLS clients trust. is_file: they name PEM files,
    // else they are PEM texts. Throws boost::system::system_error when a node's host is not
    // dotted-decimal IPv4; nothing is started then.
    bool init(WebServiceBase* service, const ServiceNode* nodes, unsigned long node_count, bool is_file,
              const char* certificate, const char* key, unsigned long threads);
    void exit();
    void post_event(const std::function<void()>& event);

    // Start one outgoing WebSocket connection; true only means the attempt has started.
    // Its outcome arrives as on_connect, after an on_error report when it failed.
    // The target must begin with '/'. timeout bounds the TCP connect and the TLS handshake.
    bool create_ws_client(const char* host, const char* port, const char* target, const void* user_data,
                          unsigned long timeout);
    bool create_ws_client(const char* host, unsigned short port, const char* target, const void* user_data,
                          unsigned long timeout);
    bool create_wss_client(const char* host, const char* port, const char* target, const void* user_data,
                           unsigned long timeout);
    bool create_wss_client(const char* host, unsigned short port, const char* target, const void* user_data,
                           unsigned long timeout);

private:
    WebManagerImpl* impl_;
};

}  // namespace BoostWeb
