/*
 * Declares the HTTP session that runs over a TLS stream layered on a Beast TCP stream; it derives
 * from HttpSessionBase with itself as the template argument, and from enable_shared_from_this so
 * it can hand out shared pointers to itself.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http_session_base.h"
#include "websocket_session_ssl.h"

namespace BoostWeb {

// An HTTP session over TLS.
class HttpsSession : public HttpSessionBase<HttpsSession>, public std::enable_shared_from_this<HttpsSession> {
public:
    using stream_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    HttpsSession(boost::beast::tcp_stream&& stream, boost::asio::ssl::context& tls,
                 boost::beast::flat_buffer&& buffer, const std::shared_ptr<const std::string>& doc_root,
                 Address address, std::chrono::seconds timeout, unsigned long long body_limit,
                 unsigned char protocols, WebServiceBase* service);
    ~HttpsSession() override;

    void run();
    stream_type& stream() { return stream_; }
    // Moves the TLS stream out and leaves stream_ moved-from, so nothing may read or write through
    // stream() afterwards.
    stream_type release_stream() { return std::move(stream_); }
    const char* protocol() const { return "https"; }
    // Both TLS protocols: protocol_https | protocol_wss is 2 | 8 = 10.
    unsigned char max_support_protocol() const { return protocol_https | protocol_wss; }
    void eof();

private:
    void on_handshake(boost::beast::error_code ec, std::size_t bytes_used);
    void on_shutdown(boost::beast::error_code ec);

    stream_type stream_;
};

}  // namespace BoostWeb
