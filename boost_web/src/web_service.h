#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http_message.h"

namespace BoostWeb {

// Protocol mask bits of a node.
enum : unsigned char { protocol_http = 1, protocol_https = 2, protocol_ws = 4, protocol_wss = 8 };

// Largest incoming WebSocket message; a bigger one fails the read.
constexpr std::size_t k_websocket_message_limit = 16u * 1024 * 1024;
// Largest number of bytes a WebSocket connection holds unsent; send_buffer_fill refuses more.
constexpr std::size_t k_websocket_send_queue_limit = 64u * 1024 * 1024;

// Whether a listener goes on accepting after an accept failure with this
// error code (an errno value): after a lack of descriptors or memory it
// tries again a little later, after an error of the one incoming connection
// at once; after any other it cannot go on and accepts no more.
bool accept_error_is_recoverable(int code);

// One listening end point.
struct ServiceNode {
    const char* host;  // dotted-decimal IPv4 address
    unsigned short port;
    const char* root;               // document root for static files
    unsigned long timeout;          // seconds: detection, and each HTTP read, TLS handshake and shutdown
    unsigned long long body_limit;  // bytes; 0 keeps the parser's default
    unsigned char protocols;        // protocol_http | protocol_https | protocol_ws | protocol_wss
};

// One open WebSocket connection as its user sees it.
class WebsocketConnectionBase {
public:
    virtual ~WebsocketConnectionBase() = default;
    virtual void set_user_data(void* data) = 0;
    virtual void* get_user_data() const = 0;
    virtual void get_host_address(std::string& ip, unsigned short& port) const = 0;
    virtual void get_peer_address(std::string& ip, unsigned short& port) const = 0;
    virtual size_t recv_queue_size() = 0;
    virtual bool recv_buffer_has_data() = 0;
    virtual bool recv_buffer_data_is_text() = 0;
    virtual const char* recv_buffer_data() = 0;
    virtual size_t recv_buffer_size() = 0;
    virtual bool recv_buffer_drop() = 0;
    virtual size_t send_queue_size() = 0;
    // Copies the message and queues it; false only when the queue holds too many bytes.
    virtual bool send_buffer_fill(bool is_text, const void* data, size_t length) = 0;
    // Starts the closing handshake; may be called from any thread, a second call does nothing.
    virtual void close() = 0;
};

// The callbacks of the library. They run on the library's threads; callbacks about one
// connection never overlap, callbacks about different connections may.
class WebServiceBase {
public:
    virtual ~WebServiceBase() {}
    // True serves the request target as a file below the node's document root.
    virtual bool target_is_path(const std::string& target) = 0;
    // Completes the prefilled response; the result is not acted on.
    virtual bool handle_request(const HttpConnectionBase& connection, const HttpRequestBase& request,
                                HttpResponseBase& response) = 0;
    virtual void on_error(const char* who, const char* what, int code, const char* message) = 0;
    virtual bool on_connect(std::shared_ptr<WebsocketConnectionBase> connection, const void* user_data) = 0;
    virtual bool on_accept(std::shared_ptr<WebsocketConnectionBase> connection, unsigned short port) = 0;
    virtual bool on_recv(std::shared_ptr<WebsocketConnectionBase> connection) = 0;
    virtual bool on_send(std::shared_ptr<WebsocketConnectionBase> connection) = 0;
    virtual void on_error(std::shared_ptr<WebsocketConnectionBase> connection, const char* who,
                          const char* what, int code, const char* message) = 0;
    virtual void on_close(std::shared_ptr<WebsocketConnectionBase> connection) = 0;
};

}  // namespace BoostWeb
