#include "platform/headless/headless_event_poster.h"

#include <utility>

namespace Platform {

HeadlessEventPoster::HeadlessEventPoster(std::shared_ptr<PointerState> pointer)
    : pointer_(std::move(pointer)), buttons_(0), posted_count_(0) {}

point_t HeadlessEventPoster::pointer_location() { return pointer_->location(); }

bool HeadlessEventPoster::button_pressed(uint32_t button) {
    std::lock_guard<std::mutex> lock(mutex_);
    return button < BUTTONS && (buttons_ & (1u << button)) != 0;
}

void HeadlessEventPoster::hold(uint32_t button, bool held) {
    if (button < BUTTONS) {
        buttons_ = held ? buttons_ | (1u << button) : buttons_ & ~(1u << button);
    }
}

void HeadlessEventPoster::post(const input_event_t& event) {
    // Held throughout, so the pointer ends as the last event kept says.
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_mouse_event(event.type)) {
        pointer_->move_to(event.location);
    }
    switch (event.type) {
        case EVENT_LEFT_MOUSE_DOWN:
        case EVENT_LEFT_MOUSE_UP:
            hold(POINTER_BUTTON_LEFT, event.type == EVENT_LEFT_MOUSE_DOWN);
            break;
        case EVENT_RIGHT_MOUSE_DOWN:
        case EVENT_RIGHT_MOUSE_UP:
            hold(POINTER_BUTTON_RIGHT, event.type == EVENT_RIGHT_MOUSE_DOWN);
            break;
        case EVENT_OTHER_MOUSE_DOWN:
        case EVENT_OTHER_MOUSE_UP:
            hold(event.button, event.type == EVENT_OTHER_MOUSE_DOWN);
            break;
        default:
            break;
    }
    if (posted_.size() == KEPT_EVENTS) {
        posted_.pop_front();
    }
    posted_.push_back(event);
    ++posted_count_;
}

bool HeadlessEventPoster::focused_element_role(std::string& role) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (focused_role_.empty()) {
        return false;
    }
    role = focused_role_;
    return true;
}

std::vector<input_event_t> HeadlessEventPoster::posted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<input_event_t>(posted_.begin(), posted_.end());
}

uint64_t HeadlessEventPoster::posted_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_count_;
}

void HeadlessEventPoster::set_focused_element_role(const std::string& role) {
    std::lock_guard<std::mutex> lock(mutex_);
    focused_role_ = role;
}

}  // namespace Platform
