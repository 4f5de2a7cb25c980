/*
 * Runs the HTTP side of a connection for both the plain and the TLS session through a
 * derived-class template. Requests are read one at a time, each with a fresh parser, and
 * handle_request pushes each response onto WorkQueue. The queue writes responses one after another
 * in arrival order while reading goes on, with at most eight waiting. After each write, on_send
 * decides, in this order, whether to end the connection, hand it to a WebSocket session, or resume
 * paused reading, using the closing_, upgrade_ and paused_ state it shares with on_recv.
 */
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "address.h"
#include "http_request_handler.h"
#include "web_service.h"

namespace BoostWeb {

// What plain and TLS HTTP sessions share. Derived supplies stream(), release_stream(),
// protocol(), max_support_protocol(), eof() and shared_from_this().
template <class Derived>
class HttpSessionBase : public HttpConnectionBase {
public:
    // Responses waiting to be written, in request order; the front one is being written.
    class WorkQueue {
    public:
        // Once this many responses wait, on_recv stops reading, and on_send resumes it when one
        // has been written.
        static constexpr std::size_t k_limit = 8;

        class Work {
        public:
            virtual ~Work() = default;
            virtual void operator()() = 0;
        };

        explicit WorkQueue(HttpSessionBase& session) : session_(session) { items_.reserve(k_limit); }

        bool is_full() const { return items_.size() >= k_limit; }
        bool empty() const { return items_.empty(); }

        template <bool isRequest, class Body, class Fields>
        void operator()(boost::beast::http::message<isRequest, Body, Fields>&& message) {
            using message_type = boost::beast::http::message<isRequest, Body, Fields>;
            // Erases the message type so responses of any body type share one vector. The item
            // owns its message, which must stay alive until async_write completes.
            struct WorkImpl : Work {
                WorkImpl(HttpSessionBase& session, message_type&& message)
                    : session(session), message(std::move(message)) {}
                void operator()() override {
                    auto self = session.derived().shared_from_this();
                    boost::beast::http::async_write(
                        session.derived().stream(), message,
                        [self, close = message.need_eof()](boost::beast::error_code ec, std::size_t) {
                            self->on_send(close, ec);
                        });
                }
                HttpSessionBase& session;
                message_type message;
            };
            items_.push_back(std::make_unique<WorkImpl>(session_, std::move(message)));
            // A write is started only when the queue was empty. Otherwise on_send starts this one
            // after the responses ahead of it.
            if (items_.size() == 1)
                (*items_.front())();
        }

        // Drops the written front response and starts the next.
        void on_send() {
            items_.erase(items_.begin());
            if (!items_.empty())
                (*items_.front())();
        }

    private:
        HttpSessionBase& session_;
        std::vector<std::unique_ptr<Work>> items_;
    };

    // The buffer may already hold bytes read while detecting the protocol. It is moved in so those
    // bytes are parsed first.
    HttpSessionBase(boost::beast::flat_buffer&& buffer, const std::shared_ptr<const std::string>& doc_root,
                    Address address, std::chrono::seconds timeout, unsigned long long body_limit,
                    unsigned char protocols, WebServiceBase* service)
        : address_(std::move(address)),
          timeout_(timeout),
          body_limit_(body_limit),
          protocols_(protocols),
          service_(service),
          buffer_(std::move(buffer)),
          doc_root_(doc_root),
          queue_(*this) {}

    void get_host_address(std::string& ip, unsigned short& port) const override {
        ip = address_.host_address;
        port = address_.host_port;
    }
    void get_peer_address(std::string& ip, unsigned short& port) const override {
        ip = address_.peer_address;
        port = address_.peer_port;
    }

    void on_send(bool close, boost::beast::error_code ec) {
        if (ec) {
            report(ec, "send");
            return;
        }
        // A response that ends the connection stops the chain: it is not popped, and no later
        // queued response is written.
        if (close) {
            closing_ = true;
            derived().eof();
            return;
        }
        queue_.on_send();
        // Ending takes precedence over upgrading and resuming: once closing_ is set, neither a
        // pending upgrade nor a paused read proceeds.
        if (closing_ && queue_.empty()) {
            derived().eof();
        } else if (upgrade_ && queue_.empty()) {
            upgrade();
        } else if (paused_ && !queue_.is_full()) {
            paused_ = false;
            recv();
        }
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }

    void recv() {
        // A Beast parser reads one message only, so each request gets a new one.
        parser_.emplace();
        if (body_limit_ != 0)
            parser_->body_limit(body_limit_);
        // The timeout is restarted for each read, so it limits how long one request may take, not
        // the whole session.
        boost::beast::get_lowest_layer(derived().stream()).expires_after(timeout_);
        boost::beast::http::async_read(derived().stream(), buffer_, *parser_,
                                       [self = derived().shared_from_this()](
                                           boost::beast::error_code ec, std::size_t) { self->on_recv(ec); });
    }

    void report(boost::beast::error_code ec, const char* what) {
        // A truncated TLS stream, where the peer closed without close_notify, is not reported.
        if (ec != boost::asio::ssl::error::stream_truncated) {
            service_->on_error(derived().protocol(), what, ec.value(), ec.message().c_str());
        }
    }

    void report(const char* what, const char* message) {
        service_->on_error(derived().protocol(), what, 1, message);
    }

    boost::beast::flat_buffer& buffer() { return buffer_; }
    std::chrono::seconds timeout() const { return timeout_; }
    WebServiceBase* service() const { return service_; }

    // Set once the connection is to end, which then follows the last queued answer; later
    // reads only drain the peer.
    bool closing_ = false;

private:
    void on_recv(boost::beast::error_code ec) {
        if (closing_) {
            // Reads go on only to drain the peer. What is parsed is dropped, and an error ends the
            // loop.
            if (!ec)
                recv();
            return;
        }
        // The peer has said all it will; the answers it is owed still go out before the end.
        if (ec == boost::beast::http::error::end_of_stream) {
            closing_ = true;
            if (queue_.empty())
                derived().eof();
            return;
        }
        if (ec) {
            report(ec, "recv");
            return;
        }
        // Only protocols this session type supports and protocols_ enables are allowed. For
        // example, a plain session whose protocols_ enable only https and wss answers nothing.
        const unsigned char allowed = derived().max_support_protocol() & protocols_;
        if (boost::beast::websocket::is_upgrade(parser_->get())) {
            if (allowed & (protocol_ws | protocol_wss)) {
                // The upgrade request is held until the responses queued before it are written, so
                // it never races a write on the same stream.
                upgrade_.emplace(parser_->release());
                if (queue_.empty())
                    upgrade();
            } else {
                report("recv", (derived().max_support_protocol() & protocol_wss) ? "not support wss protocol"
                                                                                 : "not support ws protocol");
            }
            // No further read is started in either case.
            return;
        }
        if (!(allowed & (protocol_http | protocol_https))) {
            report("recv", (derived().max_support_protocol() & protocol_https) ? "not support https protocol"
                                                                               : "not support http protocol");
            return;
        }
        handle_request(service_, *doc_root_, *this, parser_->release(), queue_);
        // With eight responses queued, reading pauses; on_send resumes it once one has been
        // written.
        if (queue_.is_full()) {
            paused_ = true;
        } else {
            recv();
        }
    }

    // Hands the connection to a WebSocket session once no response is being written.
    void upgrade() {
        // The HTTP timeout is cleared so it does not fire on the stream once the WebSocket session
        // owns it.
        boost::beast::get_lowest_layer(derived().stream()).expires_never();
        auto request = std::move(*upgrade_);
        upgrade_.reset();
        make_websocket_session(derived().release_stream(), std::move(address_), service_, std::move(request));
    }

    Address address_;
    std::chrono::seconds timeout_;
    unsigned long long body_limit_;
    unsigned char protocols_;
    WebServiceBase* service_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<const std::string> doc_root_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    WorkQueue queue_;
    std::optional<HttpStringRequest> upgrade_;
    bool paused_ = false;
};

}  // namespace BoostWeb
