// Media, parameter and notice senders. Each sends to the sessions of the
// registry's lock-free snapshot; until a sender is served it sends nothing
// and reports false.

#include "webnet_manager_impl.h"

bool WebnetManagerImpl::is_send_video_data_enable() const {
    std::vector<webnet_connection_t*> sessions;
    get_fast_webnet_connection(sessions);
    for (const webnet_connection_t* session : sessions) {
        if (session != nullptr && session->controller &&
            session->online_switch.video != switch_t::OFF && session->echo_flag) {
            return false;
        }
    }
    return true;
}

bool WebnetManagerImpl::send_audio_params_update() { return false; }
bool WebnetManagerImpl::send_video_params_update() { return false; }
bool WebnetManagerImpl::send_audio_header_update() { return false; }
bool WebnetManagerImpl::send_mobile_switch_screen(screen_type_t /*screen*/) { return false; }
bool WebnetManagerImpl::send_video_header_update() { return false; }
bool WebnetManagerImpl::send_query_devices_update() { return false; }

bool WebnetManagerImpl::send_audio_data(const unsigned char* /*data*/, unsigned int /*size*/,
                                        unsigned long long /*pts*/, unsigned int /*index*/) {
    return false;
}

bool WebnetManagerImpl::send_video_data(const unsigned char* /*data*/, unsigned int /*size*/,
                                        unsigned long long /*pts*/, unsigned int /*index*/,
                                        bool /*key_frame*/) {
    return false;
}

bool WebnetManagerImpl::send_cursor_data(const cursor_data_t& /*cursor*/,
                                         const unsigned char* /*data*/, unsigned int /*size*/) {
    return false;
}

bool WebnetManagerImpl::send_cursor_shape(shape_t /*shape*/) { return false; }

bool WebnetManagerImpl::send_png_cursor_data(const png_cursor_data_t& /*cursor*/,
                                             const unsigned char* /*png*/,
                                             unsigned int /*size*/) {
    return false;
}

bool WebnetManagerImpl::send_control_data(const unsigned char* /*data*/, unsigned int /*size*/,
                                          unsigned long long /*pts*/) {
    return false;
}

bool WebnetManagerImpl::send_clipboard_data(const unsigned char* /*data*/,
                                            unsigned int /*size*/) {
    return false;
}

bool WebnetManagerImpl::send_screenshot_data(const screenshot_params_t& /*params*/, bool /*flag*/,
                                             const unsigned char* /*data*/,
                                             unsigned int /*size*/,
                                             unsigned int /*access_key*/) {
    return false;
}

bool WebnetManagerImpl::send_exit_notification(const unsigned char* /*data*/,
                                               unsigned int /*size*/) {
    return false;
}
