/*
 * Implements the manager. It builds the TLS server and client contexts from the certificate
 * records, starts the I/O pool, binds every listening port and keeps one accept pending per
 * listener. Every accepted or outgoing connection gets a session built on one of the pool's
 * contexts and registered with the pool. Whether a session is plain or TLS is fixed by which
 * records init was given. init must succeed before create_connection; exit ends the pool and then
 * closes the listeners.
 */
#include "tcp_manager_impl.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>

#include "tcp_connection.h"

namespace BoostNet {

namespace {

namespace ssl = boost::asio::ssl;

// Everything older than TLS 1.2 is refused on both sides.
constexpr long no_old_protocols =
    ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1;

// Sets the option bits and also a minimum version of TLS 1.2 on the native context.
void restrict_protocols(ssl::context& ctx, long options) {
    ctx.set_options(options);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
}

// Accept failures that say the process is out of descriptors or memory: the
// next accept would fail at once as well.
bool is_resource_shortage(const boost::system::error_code& error) {
    // Errors from other categories, such as asio's own, never count as a shortage.
    if (error.category() != boost::system::system_category()) {
        return false;
    }
    int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

LocalEnd make_local_end(const char* bind_ip, unsigned short bind_port) {
    boost::asio::ip::address_v4 address = boost::asio::ip::address_v4::any();
    if (bind_ip != nullptr && bind_ip[0] != '\0') {
        address = boost::asio::ip::make_address_v4(bind_ip);  // throws system_error on bad text
    }
    bool wanted = bind_port != 0 || !address.is_unspecified();
    return LocalEnd{boost::asio::ip::tcp::endpoint(address, bind_port), wanted};
}

}  // namespace

TcpManagerImpl::TcpManagerImpl()
    : server_ctx(ssl::context::sslv23_server),
      client_ctx(ssl::context::sslv23_client),
      server_ssl(false),
      client_ssl(false),
      service(nullptr) {
    // Only the server side gets the default workarounds; both refuse protocols older than TLS 1.2.
    restrict_protocols(server_ctx, ssl::context::default_workarounds | no_old_protocols);
    restrict_protocols(client_ctx, no_old_protocols);
}

TcpManagerImpl::~TcpManagerImpl() { exit(); }

bool TcpManagerImpl::init(TcpServiceBase* service_, unsigned long io_threads, const char* bind_ip,
                          unsigned short* ports, unsigned long port_count, const Certificate* server,
                          const Certificate* client, unsigned short* bound_ports) {
    // An empty port list is allowed; such a manager only makes outgoing connections.
    if (service_ == nullptr || io_threads == 0 || (ports == nullptr && port_count != 0)) {
        return false;
    }
    // Certificates load before any thread starts, so a bad record leaves no pool running.
    if (!set_server_certificate(server) || !set_client_certificate(client)) {
        return false;
    }
    if (io_pool.size() != 0 || !io_pool.init(io_threads)) {
        return false;
    }
    service = service_;
    // Every port is bound and listening before any of them accepts.
    for (unsigned long i = 0; i < port_count; ++i) {
        // Each bound port lands at the same index in bound_ports, so a requested port 0 reports
        // the port the system chose; on failure the listeners opened so far are left for exit to
        // close.
        if (!open_listener(bind_ip, ports[i], bound_ports ? &bound_ports[i] : nullptr)) {
            return false;
        }
    }
    for (const ListenerPtr& listener : acceptors) {
        start_accepting(listener);
    }
    return true;
}

bool TcpManagerImpl::open_listener(const char* bind_ip, unsigned short port, unsigned short* bound_port) {
    boost::system::error_code error;
    // Unlike make_local_end, a given address is always parsed here, and a parse failure returns
    // false instead of throwing.
    boost::asio::ip::address_v4 address =
        bind_ip ? boost::asio::ip::make_address_v4(bind_ip, error) : boost::asio::ip::address_v4::any();
    if (error) {
        return false;
    }
    boost::asio::ip::tcp::endpoint endpoint(address, port);
    auto listener = std::make_shared<TcpListener>(io_pool.get(), port);
    auto& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(listen_backlog, error);
    }
    boost::asio::ip::tcp::endpoint local;
    if (!error) {
        local = acceptor.local_endpoint(error);
    }
    if (error) {
        return false;
    }
    acceptors.push_back(listener);
    if (bound_port) {
        *bound_port = local.port();
    }
    return true;
}

void TcpManagerImpl::start_accepting(const ListenerPtr& listener) {
    if (server_ssl) {
        start_accept<SslSession>(listener);
    } else {
        start_accept<TcpSession>(listener);
    }
}

template <typename Session>
std::shared_ptr<Session> TcpManagerImpl::make_session(boost::asio::ssl::context& ctx, bool is_server,
                                                      const void* user, const std::string& host) {
    auto session =
        std::make_shared<Session>(io_pool.get(), ctx, service, is_server, user, io_pool.gate(), host);
    io_pool.track(session);
    return session;
}

template <typename Session>
void TcpManagerImpl::start_accept(const ListenerPtr& listener) {
    // The listener's port travels as the value of the user pointer: port 8443 becomes pointer
    // value 8443, which handle_handshake casts back for on_accept.
    const void* user = reinterpret_cast<const void*>(static_cast<uintptr_t>(listener->port));
    auto session = make_session<Session>(server_ctx, true, user, std::string());
    listener->acceptor.async_accept(session->socket_lowest(),
                                    [this, listener, session](const boost::system::error_code& error) {
                                        handle_accept<Session>(listener, session, error);
                                    });
}

template <typename Session>
void TcpManagerImpl::handle_accept(const ListenerPtr& listener, const std::shared_ptr<Session>& session,
                                   const boost::system::error_code& error) {
    // An aborted accept or a closed acceptor ends this listener's loop; nothing is re-armed.
    if (error == boost::asio::error::operation_aborted || !listener->acceptor.is_open()) {
        return;
    }
    // The next accept waits accept_retry_ms on the listener's retry timer instead of failing again
    // at once; the unused session is dropped.
    if (is_resource_shortage(error)) {
        listener->retry.expires_after(std::chrono::milliseconds(accept_retry_ms));
        listener->retry.async_wait([this, listener](const boost::system::error_code& wait_error) {
            if (!wait_error) {
                start_accept<Session>(listener);
            }
        });
        return;
    }
    // The next accept is armed before this result is handled, so the listener keeps accepting; any
    // other error only drops this session.
    start_accept<Session>(listener);
    if (error) {
        return;
    }
    // start runs on the session's own context, which may differ from the listener's.
    boost::asio::post(session->io_context(), [session] { session->start(); });
}

bool TcpManagerImpl::create_connection(const std::string& host, unsigned short port, bool sync,
                                       const void* user, const char* bind_ip, unsigned short bind_port) {
    // The port becomes its decimal text, 443 as "443", and is resolved as a service name.
    return create_connection(host, boost::lexical_cast<std::string>(port), sync, user, bind_ip, bind_port);
}

bool TcpManagerImpl::create_connection(const std::string& host, const std::string& service_name, bool sync,
                                       const void* user, const char* bind_ip, unsigned short bind_port) {
    if (io_pool.size() == 0) {
        return false;
    }
    // Any client record makes every outgoing connection TLS.
    if (client_ssl) {
        return sync ? sync_create_tcp_connection<SslSession>(host, service_name, user, bind_ip, bind_port)
                    : async_create_tcp_connection<SslSession>(host, service_name, user, bind_ip, bind_port);
    }
    return sync ? sync_create_tcp_connection<TcpSession>(host, service_name, user, bind_ip, bind_port)
                : async_create_tcp_connection<TcpSession>(host, service_name, user, bind_ip, bind_port);
}

template <typename Session>
bool TcpManagerImpl::sync_create_tcp_connection(const std::string& host, const std::string& service_name,
                                                const void* user, const char* bind_ip,
                                                unsigned short bind_port) {
    // make_local_end may throw on a bad bind_ip before any session is made.
    LocalEnd local = make_local_end(bind_ip, bind_port);
    auto session = make_session<Session>(client_ctx, false, user, host);
    // False when every address failed or could not be bound; no on_connect is reported then. True
    // means start has been posted.
    return session->sync_connect(host, service_name, local);
}

template <typename Session>
bool TcpManagerImpl::async_create_tcp_connection(const std::string& host, const std::string& service_name,
                                                 const void* user, const char* bind_ip,
                                                 unsigned short bind_port) {
    LocalEnd local = make_local_end(bind_ip, bind_port);
    auto session = make_session<Session>(client_ctx, false, user, host);
    session->async_connect(host, service_name, local);
    return true;
}

// Only ends the pool; the listeners and the service pointer stay until exit.
void TcpManagerImpl::stop() { io_pool.exit(); }

void TcpManagerImpl::exit() {
    io_pool.exit();
    io_pool.run(true);
    // Listeners are closed only after both pool calls return.
    for (const ListenerPtr& listener : acceptors) {
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
    }
    acceptors.clear();
    // exit runs twice, because TcpManager::exit resets the implementation and its destructor calls
    // exit again; the second pass finds no acceptors.
    service = nullptr;
}

void TcpManagerImpl::run(bool join) { io_pool.run(join); }

bool TcpManagerImpl::set_server_certificate(const Certificate* record) {
    if (record == nullptr) {
        return true;
    }
    if (record->certificate == nullptr || record->private_key == nullptr) {
        return false;
    }
    // The flag is set before loading, and the loading calls throw on bad certificate or key data.
    server_ssl = true;
    if (record->password) {
        // The password is copied, so the record's text need not outlive init; the callback gives
        // it to the context when an encrypted key is loaded.
        server_ssl_password = record->password;
        server_ctx.set_password_callback(
            [this](size_t, ssl::context::password_purpose) { return get_server_ssl_password(); });
    }
    if (record->from_file) {
        server_ctx.use_certificate_chain_file(record->certificate);
        server_ctx.use_private_key_file(record->private_key, ssl::context::pem);
        if (record->dh_params) {
            server_ctx.use_tmp_dh_file(record->dh_params);
        }
    } else {
        // In-memory records are PEM text measured with strlen, so each must end with a NUL.
        server_ctx.use_certificate_chain(
            boost::asio::buffer(record->certificate, std::strlen(record->certificate)));
        server_ctx.use_private_key(boost::asio::buffer(record->private_key, std::strlen(record->private_key)),
                                   ssl::context::pem);
        if (record->dh_params) {
            server_ctx.use_tmp_dh(boost::asio::buffer(record->dh_params, std::strlen(record->dh_params)));
        }
    }
    return true;
}

// Outgoing TLS always verifies the server: against the given authority, or
// the system's trust store when the record names none.
bool TcpManagerImpl::set_client_certificate(const Certificate* record) {
    if (record == nullptr) {
        return true;
    }
    // A certificate given without a key only sets the trusted authority.
    if (record->certificate == nullptr && record->private_key != nullptr) {
        return false;
    }
    client_ssl = true;
    if (record->password) {
        client_ssl_password = record->password;
        client_ctx.set_password_callback(
            [this](size_t, ssl::context::password_purpose) { return get_client_ssl_password(); });
    }
    if (record->certificate == nullptr) {
        client_ctx.set_default_verify_paths();
        return true;
    }
    // The certificate serves as the trusted authority and, when a key is given, as the certificate
    // this side presents, for file paths and in-memory text alike.
    if (record->from_file) {
        client_ctx.load_verify_file(record->certificate);
        if (record->private_key) {
            client_ctx.use_certificate_file(record->certificate, ssl::context::pem);
            client_ctx.use_private_key_file(record->private_key, ssl::context::pem);
        }
    } else {
        auto certificate = boost::asio::buffer(record->certificate, std::strlen(record->certificate));
        client_ctx.add_certificate_authority(certificate);
        if (record->private_key) {
            client_ctx.use_certificate(certificate, ssl::context::pem);
            client_ctx.use_private_key(
                boost::asio::buffer(record->private_key, std::strlen(record->private_key)),
                ssl::context::pem);
        }
    }
    return true;
}

// The callbacks capture this and read the stored member through these getters each time a key is
// loaded.
const std::string& TcpManagerImpl::get_server_ssl_password() const { return server_ssl_password; }

const std::string& TcpManagerImpl::get_client_ssl_password() const { return client_ssl_password; }

}  // namespace BoostNet
