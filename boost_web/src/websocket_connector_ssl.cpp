/*
 * Adds the TLS step for wss connections: once TCP connects, it sets peer verification and the
 * server name, runs the client TLS handshake, and goes on to the WebSocket handshake only when
 * that succeeds.
 */
#include "websocket_connector_ssl.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace BoostWeb {

WebsocketsConnector::WebsocketsConnector(boost::asio::io_context& context, boost::asio::ssl::context& tls,
                                         WebServiceBase* service, const void* user_data,
                                         unsigned long timeout, const char* host, const char* port,
                                         const char* target)
    : WebsocketConnectorBase<WebsocketsConnector>(context, service, user_data, timeout, host, port, target),
      ws_(make_connection_strand(context), tls) {}

WebsocketsConnector::~WebsocketsConnector() = default;

// A fresh time limit for the TLS handshake; the name goes out as SNI unless it is an address.
void WebsocketsConnector::on_tcp_connected() {
    auto& tls = ws_.next_layer();
    // The peer's certificate must chain to an authority in the shared context and must match
    // host().
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    tls.set_verify_callback(boost::asio::ssl::host_name_verification(host()));
    boost::system::error_code not_address;
    // make_address accepts both IPv4 and IPv6 text, so only a host that parses as neither is sent.
    boost::asio::ip::make_address(host(), not_address);
    if (not_address)
        SSL_set_tlsext_host_name(tls.native_handle(), host().c_str());
    start_time_limit();
    tls.async_handshake(
        boost::asio::ssl::stream_base::client,
        [self = shared_from_this()](boost::system::error_code ec) { self->on_ssl_handshake(ec); });
}

void WebsocketsConnector::on_ssl_handshake(boost::system::error_code ec) {
    if (ec) {
        // A refused certificate also ends here and is reported once, before on_connect.
        error("ssl handshake", ec);
        return;
    }
    handshake();
}

}  // namespace BoostWeb
