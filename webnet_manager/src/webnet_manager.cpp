/*
 * Wraps one WebnetManagerImpl behind a pointer that exists only while a run is active. init tears
 * down any earlier run, builds a fresh implementation and keeps it only if the implementation's
 * own init succeeds. exit and the destructor stop it and drop it. Every query and send forwards to
 * the implementation when one is held and returns false otherwise, so calls made before init,
 * after a failed init or after exit report failure instead of touching a missing object.
 */
#include "webnet_manager.h"

#include "webnet_manager_impl.h"

WebnetManager::WebnetManager() = default;

// Destruction runs exit, so the implementation's threads and transports are stopped before the
// pointer is released.
WebnetManager::~WebnetManager() { exit(); }

bool WebnetManager::init(WebnetServiceBase* service, const webnet_params_t& params) {
    // Calling init twice restarts: the previous run is stopped and freed before a new
    // implementation is made.
    exit();
    impl_ = std::make_unique<WebnetManagerImpl>();
    // A failed start leaves impl_ empty, so every later forwarding call returns false until an
    // init succeeds.
    if (!impl_->init(service, params)) {
        impl_.reset();
        return false;
    }
    return true;
}

void WebnetManager::exit() {
    // After the first exit impl_ is null, so repeated calls return here at once.
    if (!impl_) {
        return;
    }
    impl_->exit();
    impl_.reset();
}

// Each forwarding method tests impl_ first; && stops before the call when it is null, and the
// result is false.
bool WebnetManager::is_connection_enable() const { return impl_ != nullptr && impl_->is_connection_enable(); }

bool WebnetManager::is_send_video_data_enable() const {
    return impl_ != nullptr && impl_->is_send_video_data_enable();
}

bool WebnetManager::send_preempted_notice() { return impl_ != nullptr && impl_->send_preempted_notice(); }

bool WebnetManager::send_audio_params_update() {
    return impl_ != nullptr && impl_->send_audio_params_update();
}

bool WebnetManager::send_video_params_update() {
    return impl_ != nullptr && impl_->send_video_params_update();
}

bool WebnetManager::send_audio_header_update() {
    return impl_ != nullptr && impl_->send_audio_header_update();
}

bool WebnetManager::send_mobile_switch_screen(screen_type_t screen) {
    return impl_ != nullptr && impl_->send_mobile_switch_screen(screen);
}

bool WebnetManager::send_video_header_update() {
    return impl_ != nullptr && impl_->send_video_header_update();
}

bool WebnetManager::send_query_devices_update() {
    return impl_ != nullptr && impl_->send_query_devices_update();
}

bool WebnetManager::send_audio_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                                    unsigned int index) {
    return impl_ != nullptr && impl_->send_audio_data(data, size, pts, index);
}

bool WebnetManager::send_video_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                                    unsigned int index, bool key_frame) {
    return impl_ != nullptr && impl_->send_video_data(data, size, pts, index, key_frame);
}

bool WebnetManager::send_cursor_data(const cursor_data_t& cursor, const unsigned char* data,
                                     unsigned int size) {
    return impl_ != nullptr && impl_->send_cursor_data(cursor, data, size);
}

bool WebnetManager::send_cursor_shape(shape_t shape) {
    return impl_ != nullptr && impl_->send_cursor_shape(shape);
}

bool WebnetManager::send_png_cursor_data(const png_cursor_data_t& cursor, const unsigned char* png,
                                         unsigned int size) {
    return impl_ != nullptr && impl_->send_png_cursor_data(cursor, png, size);
}

bool WebnetManager::send_control_data(const unsigned char* data, unsigned int size, unsigned long long pts) {
    return impl_ != nullptr && impl_->send_control_data(data, size, pts);
}

bool WebnetManager::send_clipboard_data(const unsigned char* data, unsigned int size) {
    return impl_ != nullptr && impl_->send_clipboard_data(data, size);
}

bool WebnetManager::send_screenshot_data(const screenshot_params_t& params, bool flag,
                                         const unsigned char* data, unsigned int size,
                                         unsigned int access_key) {
    return impl_ != nullptr && impl_->send_screenshot_data(params, flag, data, size, access_key);
}

bool WebnetManager::send_exit_notification(const unsigned char* data, unsigned int size) {
    return impl_ != nullptr && impl_->send_exit_notification(data, size);
}

bool WebnetManager::get_states(std::map<std::string, webnet_state_t>& states, bool& changed) {
    return impl_ != nullptr && impl_->get_states(states, changed);
}
