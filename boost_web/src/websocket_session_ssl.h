#pragma once

#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http_request_handler.h"
#include "websocket_session_base.h"

namespace BoostWeb {

// A WebSocket connection over TLS.
class WebsocketsSession : public WebsocketSessionBase<WebsocketsSession>,
                          public std::enable_shared_from_this<WebsocketsSession> {
public:
    using websocket_type =
        boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    WebsocketsSession(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream, Address address,
                      WebServiceBase* service);
    WebsocketsSession(websocket_type&& ws, Address address, WebServiceBase* service);
    ~WebsocketsSession() override;

    websocket_type& websocket() { return ws_; }
    const char* protocol() const { return "wss"; }

private:
    websocket_type ws_;
};

// Server side: answers the upgrade request on the stream the HTTP session hands over.
void make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream> stream, Address address,
                            WebServiceBase* service, HttpStringRequest request);
// Client side: takes over a stream whose handshake has succeeded.
void make_websocket_session(WebsocketsSession::websocket_type ws, Address address, WebServiceBase* service,
                            const void* user_data);

}  // namespace BoostWeb
