/*
 * Sniffs the first bytes of a new connection to choose between TLS and plain HTTP. It then hands
 * the stream, the bytes already read, the address and the settings to an HttpsSession or an
 * HttpSession. run moves to the stream's executor, on_run starts async_detect_ssl under the
 * timeout, and on_detect either reports an error through service_->on_error or starts the chosen
 * session. Each handler captures shared_from_this, which keeps the object alive until detection
 * ends. After the handoff, stream_, buffer_ and address_ have been moved out.
 */
#include "detect_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include "http_session_plain.h"
#include "http_session_ssl.h"

namespace BoostWeb {

DetectSession::DetectSession(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls,
                             const std::shared_ptr<const std::string>& doc_root, unsigned long timeout,
                             unsigned long long body_limit, unsigned char protocols, WebServiceBase* service)
    : stream_(std::move(socket)),
      tls_(tls),
      doc_root_(doc_root),
      address_(Address::from_socket(stream_.socket())),
      timeout_(timeout),
      body_limit_(body_limit),
      protocols_(protocols),
      service_(service) {}

void DetectSession::run() {
    // Runs on_run on the stream's own executor, so the timer and the detection read start there.
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()]() { self->on_run(); });
}

void DetectSession::on_run() {
    // Detection fails with an error if the peer does not send enough to decide before timeout_
    // passes.
    stream_.expires_after(timeout_);
    boost::beast::async_detect_ssl(stream_, buffer_,
                                   [self = shared_from_this()](boost::beast::error_code ec, bool is_tls) {
                                       self->on_detect(ec, is_tls);
                                   });
}

void DetectSession::on_detect(boost::beast::error_code ec, bool is_tls) {
    if (ec) {
        service_->on_error("detector", "detect", ec.value(), ec.message().c_str());
        return;
    }
    if (is_tls) {
        // protocols_ is a bit set. TLS needs the https or wss bit; if only protocol_http is set, a
        // TLS hello is reported with code 1.
        if (!(protocols_ & (protocol_https | protocol_wss))) {
            service_->on_error("detector", "detect", 1, "not support ssl protocol");
            return;
        }
        // buffer_ carries the bytes that detection consumed, so the session reads them as the
        // start of its input.
        std::make_shared<HttpsSession>(std::move(stream_), tls_, std::move(buffer_), doc_root_,
                                       std::move(address_), timeout_, body_limit_, protocols_, service_)
            ->run();
        return;
    }
    if (!(protocols_ & (protocol_http | protocol_ws))) {
        service_->on_error("detector", "detect", 1, "not support plain protocol");
        return;
    }
    std::make_shared<HttpSession>(std::move(stream_), std::move(buffer_), doc_root_, std::move(address_),
                                  timeout_, body_limit_, protocols_, service_)
        ->run();
}

}  // namespace BoostWeb
