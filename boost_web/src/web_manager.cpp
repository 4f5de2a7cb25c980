/*
 * A pointer-to-implementation front: impl_ is non-null only between a successful init and exit,
 * and every call checks it, so calls made before init or after exit do nothing or return false.
 */
#include "web_manager.h"

#include <memory>
#include <string>

#include "web_manager_impl.h"

namespace BoostWeb {

WebManager::WebManager() : impl_(nullptr) {}

WebManager::~WebManager() { exit(); }

bool WebManager::init(WebServiceBase* service, const ServiceNode* nodes, unsigned long node_count,
                      bool is_file, const char* certificate, const char* key, unsigned long threads) {
    if (service == nullptr || impl_ != nullptr)
        return false;
    // Held in a unique_ptr so that a failed init, or a throw on a bad node host, destroys the
    // half-built implementation, whose destructor runs exit.
    auto impl = std::make_unique<WebManagerImpl>();
    if (!impl->init(service, nodes, node_count, is_file, certificate, key, threads))
        return false;
    // Ownership passes to impl_ only after init succeeded.
    impl_ = impl.release();
    return true;
}

void WebManager::exit() {
    if (impl_ == nullptr)
        return;
    // Stops and joins the loop threads before the object they use is deleted.
    impl_->exit();
    delete impl_;
    impl_ = nullptr;
}

void WebManager::post_event(const std::function<void()>& event) {
    if (impl_ != nullptr)
        impl_->post_event(event);
}

bool WebManager::create_ws_client(const char* host, const char* port, const char* target,
                                  const void* user_data, unsigned long timeout) {
    return impl_ != nullptr && impl_->create_ws_client(host, port, target, user_data, timeout);
}

bool WebManager::create_ws_client(const char* host, unsigned short port, const char* target,
                                  const void* user_data, unsigned long timeout) {
    // The port is written in decimal, e.g. 8080 becomes "8080"; the temporary string lives until
    // the call returns.
    return create_ws_client(host, std::to_string(port).c_str(), target, user_data, timeout);
}

bool WebManager::create_wss_client(const char* host, const char* port, const char* target,
                                   const void* user_data, unsigned long timeout) {
    return impl_ != nullptr && impl_->create_wss_client(host, port, target, user_data, timeout);
}

bool WebManager::create_wss_client(const char* host, unsigned short port, const char* target,
                                   const void* user_data, unsigned long timeout) {
    return create_wss_client(host, std::to_string(port).c_str(), target, user_data, timeout);
}

}  // namespace BoostWeb
