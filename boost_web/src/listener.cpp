/*
 * Accepts TCP connections for one end point and hands each to a DetectSession after turning
 * Nagle's algorithm off. The constructor opens, binds and starts listening, and run begins the
 * accept loop only if all of that succeeded. Each completion re-arms the accept, so one accept is
 * pending at a time while the loop lives. The next accept starts at once after success or after an
 * error of the single connection, after k_accept_retry_delay on a lack of resources, and not at
 * all after a cancel or any other error. The captured shared pointer in the pending handler is
 * what keeps the listener alive.
 */
#include "listener.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>

#include "connection_strand.h"
#include "detect_session.h"

namespace BoostWeb {

namespace {

// Accepting again at once would only fail again until descriptors or memory are freed.
constexpr std::chrono::milliseconds k_accept_retry_delay(200);

// Shortages of descriptors, buffers or memory: an accept would fail again until some are freed, so
// on_accept delays the retry.
bool is_resource_shortage(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

}  // namespace

bool accept_error_is_recoverable(int code) {
    if (is_resource_shortage(code))
        return true;
    // Errors that belong to the incoming connection alone (accept(2) passes pending network errors on).
    switch (code) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EINTR:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

Listener::Listener(boost::asio::io_context& context, boost::asio::ssl::context& tls,
                   const boost::asio::ip::tcp::endpoint& endpoint,
                   const std::shared_ptr<const std::string>& doc_root, unsigned long timeout,
                   unsigned long long body_limit, unsigned char protocols, WebServiceBase* service)
    : context_(context),
      tls_(tls),
      acceptor_(boost::asio::make_strand(context)),
      retry_(acceptor_.get_executor()),
      doc_root_(doc_root),
      timeout_(timeout),
      body_limit_(body_limit),
      protocols_(protocols),
      service_(service) {
    ready_ = setup(endpoint);
}

bool Listener::setup(const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    // what names the step for the error report; each later step runs only if every step before it
    // succeeded, so ec and what describe the first failure.
    const char* what = "open";
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        what = "reuse";
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        what = "bind";
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        what = "listen";
        acceptor_.listen(128, ec);
    }
    if (ec)
        service_->on_error("listener", what, ec.value(), ec.message().c_str());
    return !ec;
}

void Listener::run() {
    if (ready_)
        accept();
}

void Listener::accept() {
    acceptor_.async_accept(
        make_connection_strand(context_),
        [self = shared_from_this()](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
}

void Listener::on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
    // The acceptor was cancelled or closed: end the loop without a report.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec) {
        service_->on_error("listener", "accept", ec.value(), ec.message().c_str());
        if (!accept_error_is_recoverable(ec.value()))
            return;
        // Example: EMFILE is reported, counts as recoverable and lands here, so the next accept
        // waits 200 ms; ECONNABORTED skips this branch and accepts again at once; EBADF is
        // reported and ends the loop.
        if (is_resource_shortage(ec.value())) {
            retry_.expires_after(k_accept_retry_delay);
            retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
                // A cancelled timer does not restart accepting.
                if (!wait_ec)
                    self->accept();
            });
            return;
        }
    } else {
        // Every message goes out as a write of its own; Nagle's delay would hold small ones back
        // until the peer's delayed acknowledgement.
        boost::system::error_code ignored;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        std::make_shared<DetectSession>(std::move(socket), tls_, doc_root_, timeout_, body_limit_, protocols_,
                                        service_)
            ->run();
    }
    accept();
}

}  // namespace BoostWeb
