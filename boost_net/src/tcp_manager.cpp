/*
 * Owns the implementation and forwards every call to it. It creates the implementation in init and
 * destroys it in exit, so the manager can be set up again after exit.
 */
#include "tcp_manager.h"

#include "tcp_manager_impl.h"

namespace BoostNet {

TcpManager::TcpManager() = default;

TcpManager::~TcpManager() { exit(); }

bool TcpManager::init(TcpServiceBase* service, unsigned long io_threads, const char* bind_ip,
                      unsigned short* ports, unsigned long port_count, const Certificate* server,
                      const Certificate* client, unsigned short* bound_ports) {
    // A second init with no exit in between is refused.
    if (service == nullptr || impl) {
        return false;
    }
    impl = std::make_unique<TcpManagerImpl>();
    // A TLS loading failure throws out of here and leaves impl unstarted until exit.
    if (!impl->init(service, io_threads, bind_ip, ports, port_count, server, client, bound_ports)) {
        // exit tears down whatever the failed init opened and drops the implementation.
        exit();
        return false;
    }
    return true;
}

bool TcpManager::create_connection(const std::string& host, unsigned short port, bool sync, const void* user,
                                   const char* bind_ip, unsigned short bind_port) {
    // False before init or after exit, when there is no implementation.
    return impl && impl->create_connection(host, port, sync, user, bind_ip, bind_port);
}

bool TcpManager::create_connection(const std::string& host, const std::string& service, bool sync,
                                   const void* user, const char* bind_ip, unsigned short bind_port) {
    return impl && impl->create_connection(host, service, sync, user, bind_ip, bind_port);
}

void TcpManager::stop() {
    if (impl) {
        // The implementation is kept; only exit releases it.
        impl->stop();
    }
}

void TcpManager::exit() {
    if (impl) {
        impl->exit();
        impl.reset();
    }
}

}  // namespace BoostNet
