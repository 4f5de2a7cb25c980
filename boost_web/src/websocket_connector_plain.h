/*
 * Declares the plain-TCP connector, which gives WebsocketConnectorBase the stream, the name used
 * in error reports and the step that follows the connect.
 */
#pragma once

#include <memory>

#include "websocket_connector_base.h"
#include "websocket_session_plain.h"

namespace BoostWeb {

// Opens one plain WebSocket connection.
class WebsocketConnector : public WebsocketConnectorBase<WebsocketConnector>,
                           public std::enable_shared_from_this<WebsocketConnector> {
public:
    WebsocketConnector(boost::asio::io_context& context, WebServiceBase* service, const void* user_data,
                       unsigned long timeout, const char* host, const char* port, const char* target);
    ~WebsocketConnector();

    // The stream has the same type that WebsocketSession uses, so the base can move it into a
    // session.
    WebsocketSession::websocket_type& ws() { return ws_; }
    const char* who() const { return "ws"; }
    void on_tcp_connected();

private:
    WebsocketSession::websocket_type ws_;
};

}  // namespace BoostWeb
