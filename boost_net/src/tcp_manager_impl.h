/*
 * Declares the TCP manager behind TcpManager: a pool of I/O contexts, the listening sockets with
 * their retry timers, and a server and a client TLS context. init opens the listeners and takes
 * the TLS material; connections are made through create_connection, either by port or by service
 * name, synchronously or not. Accepting and connecting go through member templates on the session
 * type, so plain and TLS sessions share one code path. Each callback goes to the one
 * TcpServiceBase given to init.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io_context_pool.h"
#include "tcp_service.h"

namespace BoostNet {

// One listening socket, the port init was given for it, and the timer that
// delays the next accept after the process ran out of descriptors or memory.
struct TcpListener {
    // The acceptor and the timer use the same io_context, so the accept handlers and the retry
    // wait run on one context.
    TcpListener(boost::asio::io_context& io, unsigned short port_) : acceptor(io), retry(io), port(port_) {}

    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    unsigned short port;
};

class TcpManagerImpl {
public:
    // Wait before accepting again after EMFILE, ENFILE, ENOBUFS or ENOMEM.
    static constexpr int accept_retry_ms = 100;
    static constexpr int listen_backlog = 128;

    TcpManagerImpl();
    ~TcpManagerImpl();
    TcpManagerImpl(const TcpManagerImpl&) = delete;
    TcpManagerImpl& operator=(const TcpManagerImpl&) = delete;

    // A port of 0 lets the system choose one; the tests pass a null bound_ports or one out slot
    // per port and read the chosen port from it. Null certificates leave the side plain.
    bool init(TcpServiceBase* service, unsigned long io_threads, const char* bind_ip, unsigned short* ports,
              unsigned long port_count, const Certificate* server, const Certificate* client,
              unsigned short* bound_ports);
    bool create_connection(const std::string& host, unsigned short port, bool sync, const void* user,
                           const char* bind_ip, unsigned short bind_port);
    bool create_connection(const std::string& host, const std::string& service_name, bool sync,
                           const void* user, const char* bind_ip, unsigned short bind_port);
    void stop();
    void exit();
    void run(bool join);

    bool set_server_certificate(const Certificate* record);
    bool set_client_certificate(const Certificate* record);
    const std::string& get_server_ssl_password() const;
    const std::string& get_client_ssl_password() const;

private:
    using ListenerPtr = std::shared_ptr<TcpListener>;

    bool open_listener(const char* bind_ip, unsigned short port, unsigned short* bound_port);
    template <typename Session>
    void start_accept(const ListenerPtr& listener);
    template <typename Session>
    void handle_accept(const ListenerPtr& listener, const std::shared_ptr<Session>& session,
                       const boost::system::error_code& error);
    void start_accepting(const ListenerPtr& listener);
    template <typename Session>
    std::shared_ptr<Session> make_session(boost::asio::ssl::context& ctx, bool is_server, const void* user,
                                          const std::string& host);
    template <typename Session>
    bool sync_create_tcp_connection(const std::string& host, const std::string& service_name,
                                    const void* user, const char* bind_ip, unsigned short bind_port);
    template <typename Session>
    bool async_create_tcp_connection(const std::string& host, const std::string& service_name,
                                     const void* user, const char* bind_ip, unsigned short bind_port);

    IOServicePool io_pool;
    // Each listener is held through a shared pointer, so a handler that is still pending can share
    // ownership with this list.
    std::vector<ListenerPtr> acceptors;
    boost::asio::ssl::context server_ctx;
    boost::asio::ssl::context client_ctx;
    // Copies of the pass phrases, kept because the Certificate strings are read only during init;
    // the getters return references into them.
    std::string server_ssl_password;
    std::string client_ssl_password;
    bool server_ssl;
    bool client_ssl;
    // Not owned here; it receives every connection callback.
    TcpServiceBase* service;
};

}  // namespace BoostNet
