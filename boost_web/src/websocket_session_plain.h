#pragma once

#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http_request_handler.h"
#include "websocket_session_base.h"

namespace BoostWeb {

// A WebSocket connection over plain TCP.
class WebsocketSession : public WebsocketSessionBase<WebsocketSession>,
                         public std::enable_shared_from_this<WebsocketSession> {
public:
    using websocket_type = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    WebsocketSession(boost::beast::tcp_stream&& stream, Address address, WebServiceBase* service);
    WebsocketSession(websocket_type&& ws, Address address, WebServiceBase* service);
    ~WebsocketSession() override;

    websocket_type& websocket() { return ws_; }
    const char* protocol() const { return "ws"; }

private:
    websocket_type ws_;
};

// Server side: answers the upgrade request on the stream the HTTP session hands over.
void make_websocket_session(boost::beast::tcp_stream stream, Address address, WebServiceBase* service,
                            HttpStringRequest request);
// Client side: takes over a stream whose handshake has succeeded.
void make_websocket_session(WebsocketSession::websocket_type ws, Address address, WebServiceBase* service,
                            const void* user_data);

}  // namespace BoostWeb
