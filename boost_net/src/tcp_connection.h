#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "io_context_pool.h"
#include "tcp_recv_buffer.h"
#include "tcp_send_buffer.h"
#include "tcp_service.h"

namespace BoostNet {

// The local end an outgoing socket is bound to before it connects.
struct LocalEnd {
    boost::asio::ip::tcp::endpoint endpoint;
    bool wanted;
};

// All the logic of a connection, shared by the plain and the TLS session.
// Everything but send_buffer_fill, close and the address and size queries
// runs on the thread of the connection's context.
template <typename Session, typename Socket>
class TcpConnection : public TcpConnectionBase, public IoSessionBase {
public:
    using Resolver = boost::asio::ip::tcp::resolver;
    using ResolverPtr = std::shared_ptr<Resolver>;
    using ResolvedIterator = Resolver::results_type::const_iterator;

    // One socket read takes up to read_size bytes; on_recv is shown them in
    // slices of at most slice_size, as reads of that size would show them.
    static constexpr size_t read_size = 64 * 1024;
    static constexpr size_t slice_size = 512;

    void get_host_address(std::string& address, unsigned short& port) override {
        address = host_address;
        port = host_port;
    }

    void get_peer_address(std::string& address, unsigned short& port) override {
        address = peer_address;
        port = peer_port;
    }

    uint32_t send_buffer_size() override { return send_buffer.size(); }
    unsigned long send_buffer_bytes() override { return send_buffer.bytes(); }
    const char* recv_buffer_data() override { return recv_buffer.c_str(); }
    unsigned long recv_buffer_size() override { return recv_buffer.size(); }

    bool recv_buffer_copy(void* dst, unsigned long len) override {
        if (dst == nullptr || recv_buffer.size() < len) {
            return false;
        }
        std::memcpy(dst, recv_buffer.c_str(), len);
        return true;
    }

    bool recv_buffer_move(void* dst, unsigned long len) override {
        if (!recv_buffer_copy(dst, len)) {
            return false;
        }
        recv_buffer.consume(len);
        return true;
    }

    bool recv_buffer_drop(unsigned long len) override {
        if (recv_buffer.size() < len) {
            return false;
        }
        recv_buffer.consume(len);
        return true;
    }

    void recv_buffer_water_mark(unsigned long mark) override { water_mark = mark; }

    // False also when the manager has ended or the peer lets more than the
    // send cap pile up (the connection is then closed).
    bool send_buffer_fill(const void* data, unsigned long len) override {
        if (data == nullptr) {
            return len == 0;
        }
        return send_buffer_join(data, len, nullptr, 0);
    }

    bool send_buffer_join(const void* head, unsigned long head_len, const void* body,
                          unsigned long body_len) override {
        if ((head == nullptr && head_len != 0) || (body == nullptr && body_len != 0)) {
            return false;
        }
        return queue_block({{head, head_len}, {body, body_len}}, nullptr);
    }

    bool send_buffer_share(const void* head, unsigned long head_len, SharedBytes body) override {
        if (head == nullptr && head_len != 0) {
            return false;
        }
        return queue_block({{head, head_len}, {nullptr, 0}}, std::move(body));
    }

    void close() override {
        close_requested = true;
        auto self = derived().shared_from_this();
        post_to_io([self] { self->stop(); });
    }

    // The manager's pool is ending: release the I/O objects now, while their
    // context still exists. Runs after the I/O threads have ended.
    void abandon() override {
        send_buffer.shut();
        derived().release_stream();
    }

    boost::asio::io_context& io_context() { return io_ctx; }

    void start() {
        if (is_ssl) {
            derived().handshake(is_server);
        } else {
            handle_handshake(boost::system::error_code());
        }
    }

    void handle_handshake(const boost::system::error_code& error) {
        read_addresses();
        if (error) {
            // A connection never handed out gets no on_close; an outgoing
            // attempt is still reported once as failed.
            if (!is_server && service) {
                service->on_connect(nullptr, user);
            }
            return;
        }
        connected = true;
        auto self = derived().shared_from_this();
        bool keep = is_server ? service->on_accept(
                                    self, static_cast<unsigned short>(reinterpret_cast<uintptr_t>(user)))
                              : service->on_connect(self, user);
        if (!keep) {
            stop();
            return;
        }
        recv();
    }

    // Outgoing connections. The asynchronous way reports every failure as
    // one on_connect(null, user) on this connection's thread.
    void async_connect(const std::string& host, const std::string& service_name, const LocalEnd& local) {
        auto resolver = std::make_shared<Resolver>(io_ctx);
        auto self = derived().shared_from_this();
        resolver->async_resolve(
            host, service_name,
            [self, local, resolver](const boost::system::error_code&, Resolver::results_type results) {
                self->handle_resolve(results.begin(), local, resolver);
            });
    }

    void handle_resolve(ResolvedIterator it, const LocalEnd& local, const ResolverPtr& resolver) {
        if (it == ResolvedIterator()) {
            service->on_connect(nullptr, user);
            return;
        }
        if (!open_local(local)) {
            service->on_connect(nullptr, user);
            return;
        }
        auto self = derived().shared_from_this();
        ResolvedIterator following = std::next(it);
        derived().socket_lowest().async_connect(
            it->endpoint(), [self, following, local, resolver](const boost::system::error_code& error) {
                self->handle_connect(error, following, local, resolver);
            });
    }

    void handle_connect(const boost::system::error_code& error, ResolvedIterator following,
                        const LocalEnd& local, const ResolverPtr& resolver) {
        if (error) {
            handle_resolve(following, local, resolver);
            return;
        }
        start();
    }

    // Resolves and connects on the calling thread; a failed lookup throws.
    bool sync_connect(const std::string& host, const std::string& service_name, const LocalEnd& local) {
        Resolver resolver(io_ctx);
        Resolver::results_type results = resolver.resolve(host, service_name);
        boost::system::error_code error = boost::asio::error::host_not_found;
        for (auto it = results.begin(); error && it != results.end(); ++it) {
            if (!open_local(local)) {
                return false;
            }
            derived().socket_lowest().connect(it->endpoint(), error);
        }
        if (error) {
            return false;
        }
        auto self = derived().shared_from_this();
        boost::asio::post(io_ctx, [self] { self->start(); });
        return true;
    }

protected:
    TcpConnection(boost::asio::io_context& io, boost::asio::ssl::context& ssl, TcpServiceBase* service_,
                  bool ssl_, bool server, const void* user_, std::shared_ptr<IoGate> gate_)
        : io_ctx(io),
          ssl_ctx(ssl),
          service(service_),
          is_ssl(ssl_),
          connected(false),
          is_server(server),
          user(user_),
          host_port(0),
          peer_port(0),
          water_mark(1),
          gate(std::move(gate_)),
          reading(false),
          writing(false),
          closing(false),
          close_requested(false) {}

    Session& derived() { return static_cast<Session&>(*this); }

    // The connection is closing and no read or write is in flight any more.
    bool io_idle() const { return closing && !reading && !writing; }
    // A read or write is in flight.
    bool io_busy() const { return reading || writing; }

    boost::asio::io_context& io_ctx;
    boost::asio::ssl::context& ssl_ctx;

private:
    template <typename F>
    bool post_to_io(F&& work) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (!gate->open) {
            return false;
        }
        boost::asio::post(io_ctx, std::forward<F>(work));
        return true;
    }

    struct Piece {
        const void* data;
        unsigned long len;
    };

    // Copies the pieces into one block (storage of a written block when one
    // is spare), followed by the shared bytes, and hands it to the I/O thread.
    bool queue_block(std::initializer_list<Piece> pieces, SharedBytes shared) {
        unsigned long copied = 0;
        for (const Piece& piece : pieces) {
            copied += piece.len;
        }
        const uint64_t total = copied + (shared ? shared->size() : 0);
        if (total == 0) {
            return true;
        }
        if (!send_buffer.reserve(total)) {
            close();
            return false;
        }
        TcpSendBlock block;
        block.bytes = send_buffer.spare();
        block.bytes.reserve(copied);
        for (const Piece& piece : pieces) {
            const char* bytes = static_cast<const char*>(piece.data);
            block.bytes.insert(block.bytes.end(), bytes, bytes + piece.len);
        }
        block.shared = std::move(shared);
        switch (send_buffer.hand_over(std::move(block))) {
            case TcpSendBuffer::handover_t::refused:
                send_buffer.unreserve(total);
                return false;
            case TcpSendBuffer::handover_t::queued:
                return true;
            case TcpSendBuffer::handover_t::first:
                break;
        }
        auto self = derived().shared_from_this();
        if (!post_to_io([self] { self->push_send_data(); })) {
            send_buffer.shut();
            return false;
        }
        return true;
    }

    // Queues every block handed over since the last time.
    void push_send_data() {
        std::vector<TcpSendBlock> taken = send_buffer.take_handed();
        for (TcpSendBlock& block : taken) {
            if (!connected) {
                send_buffer.unreserve(block.size());
                send_buffer.recycle(std::move(block.bytes));
                continue;
            }
            bool was_empty = send_buffer.empty();
            send_buffer.commit(std::move(block));
            if (was_empty) {
                send();
            }
        }
    }

    // The queued blocks, copied bytes and shared payloads alike, leave in
    // gather writes; each write takes as much as the socket accepts.
    void send() {
        writing = true;
        auto self = derived().shared_from_this();
        derived().socket().async_write_some(send_buffer.gather(),
                                            [self](const boost::system::error_code& error, size_t bytes) {
                                                self->handle_send(error, bytes);
                                            });
    }

    void handle_send(const boost::system::error_code& error, size_t bytes) {
        writing = false;
        if (error || closing) {
            stop();
            idle_check();
            return;
        }
        send_buffer.consume(bytes);
        if (!send_buffer.empty()) {
            send();
            return;
        }
        if (!service->on_send(derived().shared_from_this())) {
            stop();
        }
    }

    void recv() {
        reading = true;
        auto self = derived().shared_from_this();
        derived().socket().async_read_some(recv_buffer.prepare(read_size),
                                           [self](const boost::system::error_code& error, size_t bytes) {
                                               self->handle_recv(error, bytes);
                                           });
    }

    void handle_recv(const boost::system::error_code& error, size_t bytes) {
        reading = false;
        if (error || closing) {
            stop();
            idle_check();
            return;
        }
        if (!deliver(bytes)) {
            stop();
            return;
        }
        if (!closing && !close_requested) {
            recv();
        }
    }

    // Shows the bytes of one read to on_recv slice by slice, in order; false
    // when on_recv refused. A close asked for meanwhile, from any thread,
    // ends the delivery: the rest of the read is never shown.
    bool deliver(size_t bytes) {
        auto self = derived().shared_from_this();
        while (bytes > 0 && !close_requested) {
            const size_t slice = std::min(bytes, slice_size);
            recv_buffer.commit(slice);
            bytes -= slice;
            if (recv_buffer.size() >= water_mark && !service->on_recv(self)) {
                return false;
            }
        }
        return true;
    }

    void stop() {
        if (!connected) {
            return;
        }
        closing = true;
        derived().shutdown();
        service->on_close(derived().shared_from_this());
        connected = false;
    }

    void idle_check() {
        if (io_idle()) {
            derived().io_idle_after_close();
        }
    }

    bool open_local(const LocalEnd& local) {
        auto& socket = derived().socket_lowest();
        boost::system::error_code ignored;
        socket.close(ignored);
        if (!local.wanted) {
            return true;
        }
        boost::system::error_code error;
        socket.open(local.endpoint.protocol(), error);
        if (!error) {
            socket.set_option(boost::asio::socket_base::reuse_address(true), error);
        }
        if (!error) {
            socket.bind(local.endpoint, error);
        }
        return !error;
    }

    void read_addresses() {
        boost::system::error_code error;
        auto local = derived().socket_lowest().local_endpoint(error);
        if (!error) {
            host_address = local.address().to_string();
            host_port = local.port();
        }
        auto remote = derived().socket_lowest().remote_endpoint(error);
        if (!error) {
            peer_address = remote.address().to_string();
            peer_port = remote.port();
        }
    }

    TcpServiceBase* service;
    bool is_ssl;
    bool connected;
    bool is_server;
    const void* user;
    std::string host_address;
    unsigned short host_port;
    std::string peer_address;
    unsigned short peer_port;
    TcpRecvBuffer recv_buffer;
    TcpSendBuffer send_buffer;
    uint64_t water_mark;
    std::shared_ptr<IoGate> gate;
    bool reading;
    bool writing;
    bool closing;
    std::atomic<bool> close_requested;
};

// Plain TCP.
class TcpSession : public TcpConnection<TcpSession, boost::asio::ip::tcp::socket>,
                   public std::enable_shared_from_this<TcpSession> {
public:
    TcpSession(boost::asio::io_context& io, boost::asio::ssl::context& ssl, TcpServiceBase* service,
               bool is_server, const void* user, std::shared_ptr<IoGate> gate,
               const std::string& host = std::string());

    boost::asio::ip::tcp::socket& socket();
    boost::asio::ip::tcp::socket& socket_lowest();
    void handshake(bool is_server);
    void shutdown();
    void io_idle_after_close();
    void release_stream();

private:
    std::unique_ptr<boost::asio::ip::tcp::socket> stream;
};

// TLS over TCP. An outgoing session verifies the server's chain and that the
// certificate names the host it was asked to connect to.
class SslSession : public TcpConnection<SslSession, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>,
                   public std::enable_shared_from_this<SslSession> {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // An accepted connection that has not finished its handshake by then is dropped.
    static constexpr int handshake_timeout_seconds = 30;
    // How long the close notification may take before the socket is closed anyway.
    static constexpr int close_notify_timeout_seconds = 2;

    SslSession(boost::asio::io_context& io, boost::asio::ssl::context& ssl, TcpServiceBase* service,
               bool is_server, const void* user, std::shared_ptr<IoGate> gate,
               const std::string& host = std::string());

    Stream& socket();
    boost::asio::ip::tcp::socket& socket_lowest();
    void handshake(bool is_server);
    void shutdown();
    void io_idle_after_close();
    void release_stream();

private:
    void send_close_notify();
    void close_lowest();

    std::unique_ptr<Stream> stream;
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::string host;
    bool notify_started;
};

}  // namespace BoostNet
