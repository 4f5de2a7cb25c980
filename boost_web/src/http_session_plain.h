/*
 * Supplies the plain-TCP hooks that HttpSessionBase calls: the stream, its release for a WebSocket
 * handover, the protocol name for error reports, and the protocols this transport can carry.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>

#include "http_session_base.h"
#include "websocket_session_plain.h"

namespace BoostWeb {

// An HTTP session over plain TCP.
class HttpSession : public HttpSessionBase<HttpSession>, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                const std::shared_ptr<const std::string>& doc_root, Address address,
                std::chrono::seconds timeout, unsigned long long body_limit, unsigned char protocols,
                WebServiceBase* service);
    ~HttpSession() override;

    void run();
    boost::beast::tcp_stream& stream() { return stream_; }
    // Called on the WebSocket handover. The session's own stream is left moved-from.
    boost::beast::tcp_stream release_stream() { return std::move(stream_); }
    const char* protocol() const { return "http"; }
    unsigned char max_support_protocol() const { return protocol_http | protocol_ws; }
    void eof();

private:
    boost::beast::tcp_stream stream_;
};

}  // namespace BoostWeb
