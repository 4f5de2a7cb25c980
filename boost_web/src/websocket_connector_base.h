/*
 * Derived must also derive from enable_shared_from_this, because every asynchronous step captures
 * derived().shared_from_this(). The attempt therefore stays alive while a step is pending and ends
 * once the session has taken the stream or a failure has been reported. The resolver runs on a
 * strand of its own. The stream, which Derived creates, carries the TCP time limit up to the
 * WebSocket handshake; after that, Beast's own WebSocket timeouts apply.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "address.h"
#include "web_service.h"

namespace BoostWeb {

// One outgoing WebSocket connection attempt: name lookup, TCP connect, the derived class's
// step after the connect (plain: none; TLS: its handshake), then the WebSocket handshake,
// after which a session takes the stream over. Every failure is reported once, then
// on_connect gets an empty connection. Derived supplies ws(), who() and on_tcp_connected().
template <class Derived>
class WebsocketConnectorBase {
public:
    // host, port and target are copied into strings, so the caller's buffers need not outlive the
    // call.
    WebsocketConnectorBase(boost::asio::io_context& context, WebServiceBase* service, const void* user_data,
                           unsigned long timeout, const char* host, const char* port, const char* target)
        : resolver_(boost::asio::make_strand(context)),
          service_(service),
          user_data_(user_data),
          timeout_(timeout),
          host_(host),
          port_(port),
          target_(target) {}

    void run() {
        resolver_.async_resolve(
            host_, port_,
            [self = derived().shared_from_this()](boost::system::error_code ec,
                                                  boost::asio::ip::tcp::resolver::results_type results) {
                self->on_resolve(ec, results);
            });
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }
    // The TCP stream below the WebSocket stream, and below the TLS layer when there is one.
    boost::beast::tcp_stream& tcp() { return boost::beast::get_lowest_layer(derived().ws()); }
    // Restarts the timer of the TCP stream on each call, so the connect and the derived step each
    // get timeout seconds.
    void start_time_limit() { tcp().expires_after(std::chrono::seconds(timeout_)); }
    const std::string& host() const { return host_; }

    void error(const char* what, boost::system::error_code ec) {
        service_->on_error(derived().who(), what, ec.value(), ec.message().c_str());
        // An empty pointer tells the user that the attempt failed; user_data is passed back
        // unchanged.
        service_->on_connect(std::shared_ptr<WebsocketConnectionBase>(), user_data_);
    }

    // The transport is ready: set the WebSocket options and start the opening handshake.
    void handshake() {
        // Beast's WebSocket timeouts take over from here, and they need the TCP stream's own timer
        // switched off.
        tcp().expires_never();
        auto& ws = derived().ws();
        ws.read_message_max(k_websocket_message_limit);
        ws.set_option(
            boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::client));
        ws.set_option(boost::beast::websocket::stream_base::decorator(
            [](boost::beast::websocket::request_type& request) {
                // Every opening request carries this User-Agent.
                request.set(boost::beast::http::field::user_agent, "boost web client on boost beast");
            }));
        ws.async_handshake(
            host_, target_,
            [self = derived().shared_from_this()](boost::system::error_code ec) { self->on_handshake(ec); });
    }

private:
    void on_resolve(boost::system::error_code ec,
                    const boost::asio::ip::tcp::resolver::results_type& results) {
        if (ec) {
            error("resolve", ec);
            return;
        }
        start_time_limit();
        // The connect tries the resolved end points in order until one succeeds.
        tcp().async_connect(results, [self = derived().shared_from_this()](
                                         boost::system::error_code ec,
                                         const boost::asio::ip::tcp::endpoint&) { self->on_connect(ec); });
    }

    void on_connect(boost::system::error_code ec) {
        if (ec) {
            error("connect", ec);
            return;
        }
        boost::system::error_code ignored;
        // A failure to set no_delay does not end the attempt.
        tcp().socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        derived().on_tcp_connected();
    }

    void on_handshake(boost::system::error_code ec) {
        if (ec) {
            error("handshake", ec);
            return;
        }
        // The addresses are read before the stream moves into the session.
        Address address = Address::from_socket(tcp().socket());
        make_websocket_session(std::move(derived().ws()), std::move(address), service_, user_data_);
    }

    boost::asio::ip::tcp::resolver resolver_;
    WebServiceBase* service_;
    const void* user_data_;
    unsigned long timeout_;
    std::string host_;
    std::string port_;
    std::string target_;
};

}  // namespace BoostWeb
