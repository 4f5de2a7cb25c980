/*
 * Runs TLS on top of the shared HTTP session. It performs a server handshake seeded with the bytes
 * detection already read, then the usual read loop, and on eof a TLS shutdown instead of a TCP
 * half-close.
 */
#include "http_session_ssl.h"

namespace BoostWeb {

HttpsSession::HttpsSession(boost::beast::tcp_stream&& stream, boost::asio::ssl::context& tls,
                           boost::beast::flat_buffer&& buffer,
                           const std::shared_ptr<const std::string>& doc_root, Address address,
                           std::chrono::seconds timeout, unsigned long long body_limit,
                           unsigned char protocols, WebServiceBase* service)
    : HttpSessionBase<HttpsSession>(std::move(buffer), doc_root, std::move(address), timeout, body_limit,
                                    protocols, service),
      stream_(std::move(stream), tls) {}

HttpsSession::~HttpsSession() = default;

// The handshake starts with the bytes the detection already read.
void HttpsSession::run() {
    // This deadline bounds the handshake; recv sets its own deadline for each read.
    boost::beast::get_lowest_layer(stream_).expires_after(timeout());
    stream_.async_handshake(boost::asio::ssl::stream_base::server, buffer().data(),
                            [self = shared_from_this()](boost::beast::error_code ec, std::size_t bytes_used) {
                                self->on_handshake(ec, bytes_used);
                            });
}

void HttpsSession::on_handshake(boost::beast::error_code ec, std::size_t bytes_used) {
    if (ec) {
        report(ec, "handshake");
        return;
    }
    // Only the bytes the handshake used are dropped from the buffer before reading starts.
    buffer().consume(bytes_used);
    recv();
}

// A read may still be pending; it is cancelled so that the shutdown alone reads the peer's
// close_notify.
void HttpsSession::eof() {
    auto& tcp = boost::beast::get_lowest_layer(stream_);
    tcp.cancel();
    // The shutdown gets a fresh deadline so a peer that never answers close_notify cannot hold it
    // open.
    tcp.expires_after(timeout());
    stream_.async_shutdown(
        [self = shared_from_this()](boost::beast::error_code ec) { self->on_shutdown(ec); });
}

void HttpsSession::on_shutdown(boost::beast::error_code ec) {
    if (ec)
        report(ec, "shutdown");
}

}  // namespace BoostWeb
