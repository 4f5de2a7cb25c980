/*
 * Owns one io_context shared by listeners, outgoing connectors and posted events, together with
 * the TLS context, the signal handling and the loop threads. init parses every node host first. It
 * then builds the context, arms the signal wait, adds a work guard, loads the TLS material and
 * starts the listeners, and it spawns the threads last so that no handler runs before setup ends.
 * A false from init leaves the context in place for exit, which drops the guard, stops the loop,
 * joins the threads and destroys the signal set and the context.
 */
#include "web_manager_impl.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>

#include "listener.h"
#include "websocket_connector_plain.h"
#include "websocket_connector_ssl.h"

namespace BoostWeb {

namespace {

using boost::asio::ssl::context;

bool is_client_request(const char* host, const char* port, const char* target) {
    return host != nullptr && port != nullptr && target != nullptr && target[0] == '/';
}

}  // namespace

WebManagerImpl::WebManagerImpl() : tls_(context::sslv23) {
    // TLS 1.2 is the lowest version both for the server side and for the outgoing wss clients,
    // which share this context.
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
}

WebManagerImpl::~WebManagerImpl() { exit(); }

bool WebManagerImpl::init(WebServiceBase* service, const ServiceNode* nodes, unsigned long node_count,
                          bool is_file, const char* certificate, const char* key, unsigned long threads) {
    if (nodes == nullptr)
        node_count = 0;
    // Parsed before anything else is touched, so a bad host leaves nothing behind.
    std::vector<boost::asio::ip::address_v4> hosts;
    for (unsigned long i = 0; i < node_count; ++i) {
        // make_address_v4 throws on a host that is not dotted-decimal IPv4, before any member has
        // changed.
        hosts.push_back(boost::asio::ip::make_address_v4(nodes[i].host));
    }

    service_ = service;
    // At least one thread per node: 3 nodes with threads = 1 give 3 threads; no nodes with threads
    // = 0 give none.
    const unsigned long thread_count = std::max(node_count, threads);
    context_ = std::make_unique<boost::asio::io_context>(static_cast<int>(thread_count));
    signals_ = std::make_unique<boost::asio::signal_set>(*context_, SIGINT, SIGTERM);
    wait_for_signal();
    work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        context_->get_executor());

    if (node_count > 0) {
        // cleared holds the protocol bits taken off every node; with no server certificate and
        // key, https and wss (2 | 8 = 10) are taken off. A node asking for 3 (http | https) keeps
        // 3 & ~10 = 1, http alone.
        unsigned char cleared = protocol_https | protocol_wss;
        if (certificate != nullptr && key != nullptr) {
            if (!load_server_identity(is_file, certificate, key))
                return false;
            cleared = 0;
        }
        if (!start_listeners(nodes, node_count, hosts, cleared))
            return false;
    } else if (certificate != nullptr) {
        if (!load_authority(is_file, certificate))
            return false;
    }
    // Servers, and clients given no authority, use the default store; a client that loaded its own
    // authority trusts only that one.
    if (node_count > 0 || certificate == nullptr) {
        // Without an authority of its own, TLS clients trust the system's store.
        boost::system::error_code ignored;
        tls_.set_default_verify_paths(ignored);
    }

    for (unsigned long i = 0; i < thread_count; ++i) {
        threads_.emplace_back([this]() { run_loop(); });
    }
    return true;
}

bool WebManagerImpl::load_server_identity(bool is_file, const char* certificate, const char* key) {
    tls_.set_options(context::default_workarounds | context::no_sslv2 | context::no_sslv3 |
                     context::no_tlsv1 | context::no_tlsv1_1);
    boost::system::error_code ec;
    if (is_file) {
        tls_.use_certificate_chain_file(certificate, ec);
        if (!ec)
            tls_.use_private_key_file(key, context::pem, ec);
    } else {
        // The PEM text must end in a NUL, since its length comes from strlen.
        tls_.use_certificate_chain(boost::asio::buffer(certificate, std::strlen(certificate)), ec);
        if (!ec)
            tls_.use_private_key(boost::asio::buffer(key, std::strlen(key)), context::pem, ec);
    }
    if (ec)
        service_->on_error("ssl", "file", 1, ec.message().c_str());
    return !ec;
}

bool WebManagerImpl::load_authority(bool is_file, const char* certificate) {
    boost::system::error_code ec;
    if (is_file) {
        tls_.load_verify_file(certificate, ec);
    } else {
        tls_.add_certificate_authority(boost::asio::buffer(certificate, std::strlen(certificate)), ec);
    }
    if (ec)
        service_->on_error("ssl", "file", 1, ec.message().c_str());
    return !ec;
}

// Every node's mask is checked before any listener binds, so a refused set leaves no port taken.
bool WebManagerImpl::start_listeners(const ServiceNode* nodes, unsigned long node_count,
                                     const std::vector<boost::asio::ip::address_v4>& hosts,
                                     unsigned char cleared) {
    for (unsigned long i = 0; i < node_count; ++i) {
        // A node whose mask ends up empty after cleared is removed, e.g. 8 (wss) without a server
        // identity, refuses the whole set.
        if ((nodes[i].protocols & ~cleared) == 0) {
            service_->on_error("init", "protocol", 1, "no support protocol");
            return false;
        }
    }
    for (unsigned long i = 0; i < node_count; ++i) {
        const ServiceNode& node = nodes[i];
        auto root = std::make_shared<const std::string>(node.root != nullptr ? node.root : "");
        // The listener lives on through the shared pointer that its pending accept holds; a
        // listener whose setup failed has nothing pending and is freed with this temporary.
        std::make_shared<Listener>(*context_, tls_, boost::asio::ip::tcp::endpoint(hosts[i], node.port), root,
                                   node.timeout, node.body_limit,
                                   static_cast<unsigned char>(node.protocols & ~cleared), service_)
            ->run();
    }
    return true;
}

// The first SIGINT or SIGTERM stops the loop; the signal then gets its default action back and
// is raised again, so the process ends as it would without the library.
void WebManagerImpl::wait_for_signal() {
    signals_->async_wait([context = context_.get()](const boost::system::error_code& ec, int signo) {
        // Stopping comes first and happens on error too; only a signal that was actually delivered
        // is raised again.
        context->stop();
        if (!ec) {
            // The default action is restored before raising, so the raise ends the process instead
            // of reaching the signal set again.
            std::signal(signo, SIG_DFL);
            std::raise(signo);
        }
    });
}

// A callback's exception must not end a loop thread: it is reported and the loop goes on.
void WebManagerImpl::run_loop() {
    for (;;) {
        try {
            // run returns normally after stop, which ends the thread; after a caught exception it
            // is called again.
            context_->run();
            return;
        } catch (const std::exception& e) {
            service_->on_error("loop", "run", 1, e.what());
        } catch (...) {
            service_->on_error("loop", "run", 1, "unknown exception");
        }
    }
}

void WebManagerImpl::exit() {
    // With the guard gone and the loop stopped, each run call returns, so the joins finish.
    work_.reset();
    if (context_) {
        context_->stop();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
        signals_.reset();
        context_.reset();
    }
    service_ = nullptr;
}

bool WebManagerImpl::create_ws_client(const char* host, const char* port, const char* target,
                                      const void* user_data, unsigned long timeout) {
    if (!context_ || !is_client_request(host, port, target))
        return false;
    std::make_shared<WebsocketConnector>(*context_, service_, user_data, timeout, host, port, target)->run();
    return true;
}

bool WebManagerImpl::create_wss_client(const char* host, const char* port, const char* target,
                                       const void* user_data, unsigned long timeout) {
    if (!context_ || !is_client_request(host, port, target))
        return false;
    std::make_shared<WebsocketsConnector>(*context_, tls_, service_, user_data, timeout, host, port, target)
        ->run();
    return true;
}

void WebManagerImpl::post_event(const std::function<void()>& event) {
    // Before init or after exit the event is dropped; otherwise a copy runs later on one of the
    // loop threads.
    if (context_)
        boost::asio::post(*context_, event);
}

}  // namespace BoostWeb
