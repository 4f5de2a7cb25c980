/*
 * Builds plain-TCP WebSocket sessions. Each factory makes the session shared before calling run,
 * because run hands shared_from_this to its asynchronous handlers.
 */
#include "websocket_session_plain.h"

namespace BoostWeb {

WebsocketSession::WebsocketSession(boost::beast::tcp_stream&& stream, Address address,
                                   WebServiceBase* service)
    : WebsocketSessionBase<WebsocketSession>(std::move(address), service), ws_(std::move(stream)) {}

WebsocketSession::WebsocketSession(websocket_type&& ws, Address address, WebServiceBase* service)
    : WebsocketSessionBase<WebsocketSession>(std::move(address), service), ws_(std::move(ws)) {}

WebsocketSession::~WebsocketSession() = default;

void make_websocket_session(boost::beast::tcp_stream stream, Address address, WebServiceBase* service,
                            HttpStringRequest request) {
    // The pointer returned by make_shared is dropped at once; the handlers that run starts are
    // what keep the session alive.
    std::make_shared<WebsocketSession>(std::move(stream), std::move(address), service)->run(request);
}

void make_websocket_session(WebsocketSession::websocket_type ws, Address address, WebServiceBase* service,
                            const void* user_data) {
    // On this path the stream has already completed its handshake, so run announces the connection
    // without accepting anything.
    std::make_shared<WebsocketSession>(std::move(ws), std::move(address), service)->run(user_data);
}

}  // namespace BoostWeb
