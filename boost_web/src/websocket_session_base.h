/*
 * Implements the core shared by the plain and TLS WebSocket sessions, with Derived supplying the
 * stream, the protocol name and the shared pointer. run either answers an upgrade request or, on
 * the client side, marks the connection open, and announce then asks the service whether to keep
 * it. If the service keeps it, one read and at most one write run at a time. Each completed read
 * is counted and left at the front of recv_queue_ for the service to take and drop. Messages to
 * send may come from any thread: they are queued directly when already on the strand and posted
 * there otherwise. state_ runs from handshaking to open, closing and ended, and on_close tells the
 * service only once however many paths lead to it.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "address.h"
#include "connection_strand.h"
#include "web_service.h"

namespace BoostWeb {

// One open WebSocket connection, plain or TLS. Derived supplies websocket(), protocol() and
// shared_from_this(). Everything but send_buffer_fill, close and the two counters runs on the
// connection's strand.
// A session's reads and writes are started by its own handlers, so their
// steps continue that work: the event loop then runs them on the thread at
// hand instead of waking another thread for each step of a message.
template <class Handler>
struct ContinuationHandler {
    // The wrapped completion handler, moved in by continuation().
    Handler handler;

    template <class... Args>
    void operator()(Args&&... args) {
        // Arguments reach the wrapped handler unchanged; only the continuation hint is added.
        handler(std::forward<Args>(args)...);
    }

    // Asio finds this hook by argument-dependent lookup, and it reports every invocation as a
    // continuation.
    friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
};

template <class Handler>
ContinuationHandler<Handler> continuation(Handler handler) {
    // Lets a caller wrap a lambda without naming its type.
    return ContinuationHandler<Handler>{std::move(handler)};
}

template <class Derived>
class WebsocketSessionBase : public WebsocketConnectionBase {
public:
    // One whole message together with its frame type.
    struct BufferNode {
        bool is_text = true;
        boost::beast::flat_buffer buffer;
    };

    // service_ is only stored here; nothing in this class deletes it.
    WebsocketSessionBase(Address address, WebServiceBase* service)
        : address_(std::move(address)), service_(service) {}

    void set_user_data(void* data) override { user_data_ = data; }
    void* get_user_data() const override { return user_data_; }
    void get_host_address(std::string& ip, unsigned short& port) const override {
        ip = address_.host_address;
        port = address_.host_port;
    }
    void get_peer_address(std::string& ip, unsigned short& port) const override {
        ip = address_.peer_address;
        port = address_.peer_port;
    }

    size_t recv_queue_size() override { return recv_count_; }
    bool recv_buffer_has_data() override { return recv_count_ != 0; }
    // recv_queue_ can hold one node more than recv_count_: the node a pending read is filling, at
    // the back. Testing recv_count_ rather than the queue keeps that half-read node hidden. Reads
    // complete in order, so a nonzero count means the front node is complete.
    bool recv_buffer_data_is_text() override { return recv_count_ != 0 && recv_queue_.front().is_text; }
    const char* recv_buffer_data() override {
        if (recv_count_ == 0)
            return nullptr;
        // A flat_buffer is contiguous, so this single pointer covers the whole message; it stays
        // valid only until recv_buffer_drop.
        return static_cast<const char*>(recv_queue_.front().buffer.data().data());
    }
    size_t recv_buffer_size() override { return recv_count_ == 0 ? 0 : recv_queue_.front().buffer.size(); }
    bool recv_buffer_drop() override {
        if (recv_count_ == 0)
            return false;
        // The dropped buffer is kept for a later read only while fewer than 4 spares are held and
        // its capacity is at most 4 MiB; otherwise it is freed with the node.
        if (recv_spares_.size() < k_spare_buffers &&
            recv_queue_.front().buffer.capacity() <= k_spare_capacity)
            recv_spares_.push_back(std::move(recv_queue_.front().buffer));
        recv_queue_.pop_front();
        --recv_count_;
        return true;
    }

    size_t send_queue_size() override { return send_count_; }

    bool send_buffer_fill(bool is_text, const void* data, size_t length) override {
        // The bytes are reserved before the limit is checked, so two threads cannot both pass on
        // the same room. Example: with 100 bytes queued, adding 50 gives 150; if that exceeds the
        // limit, the 50 are taken back and the message is refused. A zero length still queues an
        // empty message.
        if (send_bytes_.fetch_add(length) + length > k_websocket_send_queue_limit) {
            send_bytes_ -= length;
            return false;
        }
        BufferNode node;
        node.is_text = is_text;
        // The spare is taken under a mutex because this method may run on any thread.
        node.buffer = take_send_spare();
        if (length != 0) {
            auto target = node.buffer.prepare(length);
            std::memcpy(target.data(), data, length);
            node.buffer.commit(length);
        }
        // Called from one of this session's own callbacks: queued at once, and
        // the write starts when the callback has returned, as a posted node's
        // would. From any other thread the node moves into a posted handler.
        if (on_own_strand()) {
            queue(std::move(node));
            return true;
        }
        // The lambda holds a shared pointer, so the session outlives the wait in the queue. It is
        // mutable so that the node can be moved out of it.
        boost::asio::post(derived().websocket().get_executor(),
                          [self = derived().shared_from_this(), node = std::move(node)]() mutable {
                              self->on_post(std::move(node));
                          });
        return true;
    }

    void close() override {
        // dispatch runs eof at once when already on the strand and queues it otherwise; eof does
        // nothing unless the connection is open.
        boost::asio::dispatch(derived().websocket().get_executor(),
                              [self = derived().shared_from_this()]() { self->eof(); });
    }

    // Server side: answers the upgrade request that the HTTP session has read.
    template <class Request>
    void run(const Request& request) {
        accept(request);
    }

    // Client side: the handshake is done; announce the connection.
    void run(const void* user_data) {
        state_ = state_t::open;
        // The stream arrives here already handshaken, so there is nothing to accept before asking
        // the service.
        announce(service_->on_connect(self(), user_data));
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }

    // Options shared by both roles: the message limit and the suggested time limits.
    void set_options(boost::beast::role_type role) {
        derived().websocket().read_message_max(k_websocket_message_limit);
        // The suggested timeouts differ by role, which is why the caller passes it.
        derived().websocket().set_option(boost::beast::websocket::stream_base::timeout::suggested(role));
    }

private:
    enum class state_t { handshaking, open, closing, ended };

    // Buffers of messages read or written are kept for the next ones, so a
    // message is neither grown from nothing nor given fresh memory.
    static constexpr std::size_t k_spare_buffers = 4;
    // Buffers that have grown past 4 MiB are freed instead of kept.
    static constexpr std::size_t k_spare_capacity = 4u * 1024 * 1024;

    boost::beast::flat_buffer take_send_spare() {
        // An empty buffer is returned when no spare is available.
        boost::beast::flat_buffer buffer;
        std::lock_guard<std::mutex> lock(send_spares_mutex_);
        if (!send_spares_.empty()) {
            buffer = std::move(send_spares_.back());
            send_spares_.pop_back();
        }
        return buffer;
    }

    void give_back_send_spare(boost::beast::flat_buffer&& buffer) {
        if (buffer.capacity() > k_spare_capacity)
            return;
        // clear empties the contents and keeps the capacity, which is what makes reuse worthwhile.
        buffer.clear();
        std::lock_guard<std::mutex> lock(send_spares_mutex_);
        // At most 4 buffers are kept; any extra is freed here.
        if (send_spares_.size() < k_spare_buffers)
            send_spares_.push_back(std::move(buffer));
    }

    std::shared_ptr<WebsocketConnectionBase> self() { return derived().shared_from_this(); }

    template <class Request>
    void accept(const Request& request) {
        set_options(boost::beast::role_type::server);
        derived().websocket().set_option(boost::beast::websocket::stream_base::decorator(
            [](boost::beast::websocket::response_type& response) {
                response.set(boost::beast::http::field::server, "boost web server on boost beast");
            }));
        // The upgrade request has already been read by the HTTP session, so async_accept answers
        // it rather than reading a new one.
        derived().websocket().async_accept(
            request,
            [self = derived().shared_from_this()](boost::beast::error_code ec) { self->on_accept(ec); });
    }

    void on_accept(boost::beast::error_code ec) {
        if (ec) {
            state_ = state_t::ended;
            // stream_truncated means the TLS peer closed without a close_notify, so it is not
            // reported as an error.
            if (ec != boost::asio::ssl::error::stream_truncated)
                report("accept", ec);
            return;
        }
        state_ = state_t::open;
        announce(service_->on_accept(self(), address_.host_port));
    }

    // Acts on the answer of on_accept or on_connect.
    void announce(bool keep) {
        if (!keep) {
            eof();
            return;
        }
        // The service may call close() from inside on_accept or on_connect. On the strand, that
        // runs eof at once and leaves the state at closing, so no read starts.
        if (state_ != state_t::open)
            return;
        recv();
        // This starts any messages the service queued during its callback.
        send_if_idle();
    }

    void recv() {
        recv_queue_.emplace_back();
        if (!recv_spares_.empty()) {
            recv_queue_.back().buffer = std::move(recv_spares_.back());
            // clear keeps the spare's capacity but drops its old bytes, which async_read would
            // otherwise append to.
            recv_queue_.back().buffer.clear();
            recv_spares_.pop_back();
        }
        derived().websocket().async_read(
            recv_queue_.back().buffer,
            continuation([self = derived().shared_from_this()](boost::beast::error_code ec, std::size_t) {
                self->on_recv(ec);
            }));
    }

    void on_recv(boost::beast::error_code ec) {
        if (ec) {
            // This drops the node the failed read was filling; it was never counted.
            recv_queue_.pop_back();
            // closed is the peer's close frame, which is a normal end and not an error.
            if (ec != boost::beast::websocket::error::closed)
                fail("recv", ec);
            on_close();
            return;
        }
        recv_queue_.back().is_text = derived().websocket().got_text();
        // The count is raised before on_recv so that the service sees the new message.
        ++recv_count_;
        if (!service_->on_recv(self())) {
            eof();
        } else if (state_ == state_t::open) {
            recv();
            send_if_idle();
        }
    }

    bool on_own_strand() {
        using strand_t = connection_strand;
        auto executor = derived().websocket().get_executor();
        const strand_t* strand = executor.template target<strand_t>();
        // The result is false when the executor is not a connection_strand, which sends the caller
        // to the posting path.
        return strand != nullptr && strand->running_in_this_thread();
    }

    void queue(BufferNode&& node) {
        send_queue_.push_back(std::move(node));
        ++send_count_;
    }

    void on_post(BufferNode&& node) {
        queue(std::move(node));
        send_if_idle();
    }

    void send_if_idle() {
        // writing_ keeps at most one async_write in flight, as the WebSocket stream requires.
        if (!writing_ && state_ == state_t::open && !send_queue_.empty())
            send();
    }

    void send() {
        writing_ = true;
        auto& ws = derived().websocket();
        ws.text(send_queue_.front().is_text);
        // The buffer stays at the queue's front until on_send, so its memory lives for the whole
        // write.
        ws.async_write(send_queue_.front().buffer.data(),
                       continuation([self = derived().shared_from_this()](
                                        boost::beast::error_code ec, std::size_t) { self->on_send(ec); }));
    }

    void on_send(boost::beast::error_code ec) {
        // This is cleared first so that send_if_idle below, or a failure path, sees no write in
        // flight.
        writing_ = false;
        if (ec) {
            fail("send", ec);
            on_close();
            return;
        }
        // This gives back the bytes reserved in send_buffer_fill: the buffer size equals the
        // length committed there.
        send_bytes_ -= send_queue_.front().buffer.size();
        give_back_send_spare(std::move(send_queue_.front().buffer));
        send_queue_.pop_front();
        --send_count_;
        if (!service_->on_send(self())) {
            eof();
        } else {
            send_if_idle();
        }
    }

    // Starts the closing handshake once; it ends the connection whatever its outcome.
    void eof() {
        // Only the first call while open starts the handshake; calls while handshaking, closing or
        // ended do nothing.
        if (state_ != state_t::open)
            return;
        state_ = state_t::closing;
        derived().websocket().async_close(
            boost::beast::websocket::close_code::normal,
            [self = derived().shared_from_this()](boost::beast::error_code) { self->on_close(); });
    }

    // A failed read or write ends the connection: the socket closes so nothing stays pending.
    // Once the connection is closing or ended, the failures that follow are not news.
    void fail(const char* what, boost::beast::error_code ec) {
        if (state_ == state_t::ended)
            return;
        // Only a failure on an open connection is news; truncation by a TLS peer is skipped as in
        // on_accept.
        if (state_ == state_t::open && ec != boost::asio::ssl::error::stream_truncated) {
            report(what, ec);
        }
        state_ = state_t::ended;
        boost::beast::error_code ignored;
        // Closing the socket makes every pending operation complete with an error. Those
        // completions reach fail again and find ended, so they stay silent.
        boost::beast::get_lowest_layer(derived().websocket()).socket().close(ignored);
    }

    void on_close() {
        state_ = state_t::ended;
        // closed_ makes on_close reach the service once, though a failed read, a failed write and
        // the close handshake can each lead here.
        if (closed_)
            return;
        closed_ = true;
        service_->on_close(self());
    }

    void report(const char* what, boost::beast::error_code ec) {
        // The message string is a temporary that lives only until this call returns.
        service_->on_error(self(), derived().protocol(), what, ec.value(), ec.message().c_str());
    }

    Address address_;
    WebServiceBase* service_;
    // This deque and send_queue_ are touched only on the strand.
    std::deque<BufferNode> recv_queue_;
    std::deque<BufferNode> send_queue_;
    std::vector<boost::beast::flat_buffer> recv_spares_;  // strand only
    std::mutex send_spares_mutex_;
    // Guarded by send_spares_mutex_, since send_buffer_fill takes from it off the strand.
    std::vector<boost::beast::flat_buffer> send_spares_;
    // These counters are atomic because the service may read them from other threads.
    std::atomic<size_t> recv_count_{0};
    std::atomic<size_t> send_count_{0};
    // The bytes queued but not yet written, which is what the send limit checks.
    std::atomic<size_t> send_bytes_{0};
    void* user_data_ = nullptr;
    bool writing_ = false;
    bool closed_ = false;
    state_t state_ = state_t::handshaking;
};

}  // namespace BoostWeb
