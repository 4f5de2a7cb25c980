/*
 * Keeps the simulated pasteboard in memory behind one mutex, and each method holds the lock for
 * its whole body.
 */
#include "platform/headless/headless_pasteboard.h"

namespace Platform {

int64_t HeadlessPasteboard::change_count() {
    Pivrel::MutexLock lock(mutex_);
    return change_count_;
}

bool HeadlessPasteboard::has_text() {
    Pivrel::MutexLock lock(mutex_);
    return has_text_;
}

bool HeadlessPasteboard::text(std::string& text) {
    Pivrel::MutexLock lock(mutex_);
    if (has_text_) {
        text = text_;
    }
    return has_text_;
}

void HeadlessPasteboard::clear() {
    Pivrel::MutexLock lock(mutex_);
    // Only a clear grows the count and write_text leaves it alone, so copy_text's clear-then-write
    // grows it by exactly one.
    ++change_count_;
    has_text_ = false;
    text_.clear();
}

bool HeadlessPasteboard::write_text(const std::string& text) {
    Pivrel::MutexLock lock(mutex_);
    has_text_ = true;
    text_ = text;
    return true;
}

void HeadlessPasteboard::copy_text(const std::string& text) {
    clear();
    write_text(text);
}

// No image is stored, so copying one only empties the text and grows the count.
void HeadlessPasteboard::copy_image() { clear(); }

}  // namespace Platform
