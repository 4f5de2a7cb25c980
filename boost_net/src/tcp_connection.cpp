/*
 * Supplies the socket-specific steps the shared connection template calls: which socket to use,
 * the handshake, the close and the release of the stream. The plain session has no handshake and
 * closes at once. The TLS session sets up peer checks for outgoing connections and puts a time
 * limit on the handshake of accepted ones. On close it sends a close notification once no read or
 * write is pending, with the same timer limiting how long that may take.
 */
#include "tcp_connection.h"

#include <chrono>

#include <boost/asio/ssl/host_name_verification.hpp>

namespace BoostNet {

namespace {

// True when the text parses as an IPv4 or IPv6 literal; a host name fails to parse.
bool is_ip_address(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

}  // namespace

// Takes the host only to match the TLS session's constructor, since make_session builds either
// type with the same arguments.
TcpSession::TcpSession(boost::asio::io_context& io, boost::asio::ssl::context& ssl, TcpServiceBase* service,
                       bool is_server, const void* user, std::shared_ptr<IoGate> gate, const std::string&)
    : TcpConnection(io, ssl, service, false, is_server, user, std::move(gate)),
      stream(std::make_unique<boost::asio::ip::tcp::socket>(io)) {}

boost::asio::ip::tcp::socket& TcpSession::socket() { return *stream; }

boost::asio::ip::tcp::socket& TcpSession::socket_lowest() { return *stream; }

void TcpSession::handshake(bool) {}

void TcpSession::shutdown() {
    boost::system::error_code ignored;
    stream->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream->close(ignored);
}

void TcpSession::io_idle_after_close() {}

void TcpSession::release_stream() {
    boost::system::error_code ignored;
    stream->close(ignored);
    stream.reset();
}

SslSession::SslSession(boost::asio::io_context& io, boost::asio::ssl::context& ssl, TcpServiceBase* service,
                       bool is_server, const void* user, std::shared_ptr<IoGate> gate,
                       const std::string& host_)
    : TcpConnection(io, ssl, service, true, is_server, user, std::move(gate)),
      stream(std::make_unique<Stream>(io, ssl)),
      timer(std::make_unique<boost::asio::steady_timer>(io)),
      host(host_),
      notify_started(false) {
    if (!is_server) {
        stream->set_verify_mode(boost::asio::ssl::verify_peer);
        stream->set_verify_callback(boost::asio::ssl::host_name_verification(host));
        if (!is_ip_address(host)) {
            // Server name indication, so name-based servers pick the right certificate.
            SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
        }
    }
}

SslSession::Stream& SslSession::socket() { return *stream; }

boost::asio::ip::tcp::socket& SslSession::socket_lowest() { return stream->next_layer(); }

void SslSession::handshake(bool server) {
    auto self = shared_from_this();
    if (server) {
        // Accepted sessions only: if the handshake is still running when the timer fires, closing
        // the lowest socket makes it fail.
        timer->expires_after(std::chrono::seconds(handshake_timeout_seconds));
        timer->async_wait([self](const boost::system::error_code& error) {
            if (!error) {
                self->close_lowest();
            }
        });
    }
    auto type = server ? boost::asio::ssl::stream_base::server : boost::asio::ssl::stream_base::client;
    stream->async_handshake(type, [self](const boost::system::error_code& error) {
        // An aborted wait comes back with an error set, so the timeout handler closes nothing.
        self->timer->cancel();
        self->handle_handshake(error);
    });
}

// The close notification goes out once no read or write is in flight; the
// I/O thread never waits for the peer's answer.
void SslSession::shutdown() {
    // The cancelled operations finish with an error, and their handlers end in idle_check, which
    // calls io_idle_after_close once neither is in flight.
    if (io_busy()) {
        boost::system::error_code ignored;
        socket_lowest().cancel(ignored);
        return;
    }
    send_close_notify();
}

void SslSession::io_idle_after_close() { send_close_notify(); }

void SslSession::send_close_notify() {
    // The notification and its timer start only once, whether they are reached from shutdown or
    // from io_idle_after_close.
    if (notify_started) {
        return;
    }
    notify_started = true;
    auto self = shared_from_this();
    timer->expires_after(std::chrono::seconds(close_notify_timeout_seconds));
    timer->async_wait([self](const boost::system::error_code& error) {
        if (!error) {
            self->close_lowest();
        }
    });
    // The socket is closed whatever the shutdown result; if the shutdown never completes, the
    // timer closes the socket after close_notify_timeout_seconds.
    stream->async_shutdown([self](const boost::system::error_code&) {
        self->timer->cancel();
        self->close_lowest();
    });
}

void SslSession::close_lowest() {
    boost::system::error_code ignored;
    socket_lowest().close(ignored);
}

void SslSession::release_stream() {
    boost::system::error_code ignored;
    timer->cancel(ignored);
    timer.reset();
    // socket_lowest() reaches through stream, so the socket must be closed before the stream is
    // destroyed.
    socket_lowest().close(ignored);
    stream.reset();
}

}  // namespace BoostNet
