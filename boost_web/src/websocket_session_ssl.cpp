/*
 * Builds TLS WebSocket sessions. Each factory creates the session through make_shared, since run
 * needs shared_from_this for every handler it starts; the TLS stream is moved in whole.
 */
#include "websocket_session_ssl.h"

namespace BoostWeb {

WebsocketsSession::WebsocketsSession(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream,
                                     Address address, WebServiceBase* service)
    : WebsocketSessionBase<WebsocketsSession>(std::move(address), service), ws_(std::move(stream)) {}

WebsocketsSession::WebsocketsSession(websocket_type&& ws, Address address, WebServiceBase* service)
    : WebsocketSessionBase<WebsocketsSession>(std::move(address), service), ws_(std::move(ws)) {}

WebsocketsSession::~WebsocketsSession() = default;

void make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream> stream, Address address,
                            WebServiceBase* service, HttpStringRequest request) {
    // The session survives only through the handlers run starts; the pointer made here is dropped
    // at once.
    std::make_shared<WebsocketsSession>(std::move(stream), std::move(address), service)->run(request);
}

void make_websocket_session(WebsocketsSession::websocket_type ws, Address address, WebServiceBase* service,
                            const void* user_data) {
    // On this path both the TLS handshake and the WebSocket handshake are already done, so the
    // connection is announced directly.
    std::make_shared<WebsocketsSession>(std::move(ws), std::move(address), service)->run(user_data);
}

}  // namespace BoostWeb
