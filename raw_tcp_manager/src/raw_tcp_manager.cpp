/*
 * Owns the implementation only while running. init creates it and discards it on failure, so a
 * failed init can be retried, and exit or the destructor stops and frees it.
 */
#include "raw_tcp_manager.h"

#include "raw_tcp_manager_impl.h"

RawTcpManager::RawTcpManager() = default;

RawTcpManager::~RawTcpManager() { exit(); }

bool RawTcpManager::init(RawTcpServiceBase* service, const std::string& ip, unsigned short port,
                         unsigned short& bound_port) {
    if (impl) {
        return false;  // running: the caller exits first
    }
    impl = std::make_unique<RawTcpManagerImpl>();
    if (!impl->init(service, ip, port, bound_port)) {
        impl.reset();
        return false;
    }
    return true;
}

bool RawTcpManager::create_connection(const std::string& host, unsigned short port, const void* user) {
    // Returns false before init or after exit.
    return impl && impl->create_connection(host, port, user);
}

void RawTcpManager::exit() {
    if (impl) {
        impl->exit();
        impl.reset();
    }
}
