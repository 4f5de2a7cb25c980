#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "websocket_connector_base.h"
#include "websocket_session_ssl.h"

namespace BoostWeb {

// Opens one WebSocket connection over TLS; the server's certificate must verify against the
// manager's trusted authorities and name the host.
class WebsocketsConnector : public WebsocketConnectorBase<WebsocketsConnector>,
                            public std::enable_shared_from_this<WebsocketsConnector> {
public:
    WebsocketsConnector(boost::asio::io_context& context, boost::asio::ssl::context& tls,
                        WebServiceBase* service, const void* user_data, unsigned long timeout,
                        const char* host, const char* port, const char* target);
    ~WebsocketsConnector();

    WebsocketsSession::websocket_type& ws() { return ws_; }
    const char* who() const { return "wss"; }
    void on_tcp_connected();

private:
    void on_ssl_handshake(boost::system::error_code ec);

    WebsocketsSession::websocket_type ws_;
};

}  // namespace BoostWeb
