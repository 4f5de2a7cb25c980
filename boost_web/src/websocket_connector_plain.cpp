/*
 * Builds the plain connector: the WebSocket stream sits directly on a TCP stream made on a
 * connection strand, and no step comes between the connect and the WebSocket handshake.
 */
#include "websocket_connector_plain.h"

namespace BoostWeb {

WebsocketConnector::WebsocketConnector(boost::asio::io_context& context, WebServiceBase* service,
                                       const void* user_data, unsigned long timeout, const char* host,
                                       const char* port, const char* target)
    : WebsocketConnectorBase<WebsocketConnector>(context, service, user_data, timeout, host, port, target),
      ws_(make_connection_strand(context)) {}

WebsocketConnector::~WebsocketConnector() = default;

void WebsocketConnector::on_tcp_connected() { handshake(); }

}  // namespace BoostWeb
