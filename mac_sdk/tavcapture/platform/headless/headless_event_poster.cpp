/*
 * Simulates an input stream: post records each event, moves the shared pointer for mouse events,
 * tracks held buttons in a bit mask and sends key-down events to an always-focused text field kept
 * as UTF-16. Pasting and copying convert between that field and the pasteboard's UTF-8 through
 * to_utf16 and to_utf8. One mutex orders the posts and guards the buttons, the kept events, the
 * field and the focused role.
 */
#include "platform/headless/headless_event_poster.h"

#include <utility>

namespace Platform {

namespace {

// One code point becomes 1 to 4 bytes; U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += {char(0xC0 | code >> 6), char(0x80 | (code & 0x3F))};
    } else if (code < 0x10000) {
        out += {char(0xE0 | code >> 12), char(0x80 | (code >> 6 & 0x3F)), char(0x80 | (code & 0x3F))};
    } else {
        out += {char(0xF0 | code >> 18), char(0x80 | (code >> 12 & 0x3F)), char(0x80 | (code >> 6 & 0x3F)),
                char(0x80 | (code & 0x3F))};
    }
}

// A lone surrogate becomes U+FFFD.
std::string to_utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // A high surrogate followed by a low one makes one code point, D83D DE00 giving
            // 0x1F600, and i steps over the pair.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        append_utf8(out, code);
    }
    return out;
}

// The pasteboard holds valid UTF-8.
std::u16string to_utf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and 0x7F >> length keeps its payload bits: 0x1F for 2
        // bytes, 0x0F for 3, 0x07 for 4.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        // A sequence cut short at the end is built from the bytes there are, and the step below
        // ends the loop.
        for (size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        // Code points above U+FFFF become a surrogate pair; 0x1F600 gives D83D DE00.
        if (code >= 0x10000) {
            out += char16_t(0xD800 + ((code - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += char16_t(code);
        }
    }
    return out;
}

}  // namespace

HeadlessEventPoster::HeadlessEventPoster(std::shared_ptr<PointerState> pointer,
                                         std::shared_ptr<Pasteboard> pasteboard,
                                         std::shared_ptr<PasteboardSimulation> applications)
    : pointer_(std::move(pointer)),
      pasteboard_(std::move(pasteboard)),
      applications_(std::move(applications)),
      buttons_(0),
      posted_count_(0) {}

point_t HeadlessEventPoster::pointer_location() { return pointer_->location(); }

bool HeadlessEventPoster::button_pressed(uint32_t button) {
    Pivrel::MutexLock lock(mutex_);
    return button < BUTTONS && (buttons_ & (1u << button)) != 0;
}

void HeadlessEventPoster::hold(uint32_t button, bool held) {
    if (button < BUTTONS) {
        buttons_ = held ? buttons_ | (1u << button) : buttons_ & ~(1u << button);
    }
}

void HeadlessEventPoster::post(const input_event_t& event) {
    // Held throughout, so the pointer ends as the last event kept says.
    Pivrel::MutexLock lock(mutex_);
    if (is_mouse_event(event.type)) {
        // Every mouse event, not only moves, carries the pointer to its location.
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
        case EVENT_KEY_DOWN:
            edit_field(event);
            break;
        default:
            break;
    }
    // Only the last KEPT_EVENTS events stay, oldest dropped first, while posted_count_ counts
    // every post, so it can exceed posted().size().
    if (posted_.size() == KEPT_EVENTS) {
        posted_.pop_front();
    }
    posted_.push_back(event);
    ++posted_count_;
}

void HeadlessEventPoster::edit_field(const input_event_t& event) {
    const bool command = (event.flags & EVENT_FLAG_COMMAND) != 0;
    std::string text;
    // Text on the event wins: a Command key that carries text is typed, not taken as paste or
    // copy.
    if (!event.text.empty()) {
        field_ += event.text;
    } else if (command && event.key_code == KEY_V && pasteboard_->text(text)) {
        field_ += to_utf16(text);
    } else if (command && event.key_code == KEY_C) {
        // Copy leaves the field as it is.
        applications_->copy_text(to_utf8(field_));
    }
}

bool HeadlessEventPoster::focused_element_role(std::string& role) {
    Pivrel::MutexLock lock(mutex_);
    // An empty role means nothing is focused; role is then left as it was.
    if (focused_role_.empty()) {
        return false;
    }
    role = focused_role_;
    return true;
}

std::vector<input_event_t> HeadlessEventPoster::posted() const {
    Pivrel::MutexLock lock(mutex_);
    // A copy of the kept events, oldest first.
    return std::vector<input_event_t>(posted_.begin(), posted_.end());
}

uint64_t HeadlessEventPoster::posted_count() const {
    Pivrel::MutexLock lock(mutex_);
    return posted_count_;
}

void HeadlessEventPoster::set_focused_element_role(const std::string& role) {
    Pivrel::MutexLock lock(mutex_);
    // Setting an empty role makes focused_element_role report none.
    focused_role_ = role;
}

}  // namespace Platform
