/*
 * Forwards every call to an EnetManagerImpl that exists only while the manager runs. init builds
 * it and discards it again if its init fails, and create_connection gives null while there is
 * none. exit stops it and frees it, and the destructor does the same.
 */
#include "enet_manager.h"

#include "enet_manager_impl.h"

EnetManager::EnetManager() = default;

EnetManager::~EnetManager() { exit(); }

bool EnetManager::init(EnetServiceBase* service, const char* bind_ip, unsigned short* ports,
                       unsigned long count) {
    // A second init is refused and the running one is left untouched.
    if (impl) {
        return false;
    }
    impl = std::make_unique<EnetManagerImpl>();
    if (!impl->init(service, bind_ip, ports, count)) {
        impl.reset();
        return false;
    }
    return true;
}

std::shared_ptr<EnetConnectionBase> EnetManager::create_connection(const std::string& host,
                                                                   unsigned short port, const void* user,
                                                                   const char* bind_ip,
                                                                   unsigned short bind_port) {
    if (!impl) {
        return nullptr;
    }
    return impl->create_connection(host, port, user, bind_ip, bind_port);
}

void EnetManager::exit() {
    if (impl) {
        impl->exit();
        impl.reset();
    }
}
