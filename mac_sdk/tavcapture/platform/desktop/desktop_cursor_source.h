#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_CURSOR_SOURCE_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_CURSOR_SOURCE_H

#include <memory>
#include <mutex>
#include <string>

#include "platform/cursor_source.h"
#include "platform/desktop/x_connection.h"
#include "thread/mutex.h"

namespace Platform {

// The X server's cursor image, read through XFixes. Every pixel is one
// point. The image of a cursor already read is kept and given again while
// the server's cursor serial stays the same.
class DesktopCursorSource : public CursorSource {
public:
    // Null with the reason when the server cannot be reached.
    static std::shared_ptr<DesktopCursorSource> create(const std::string& x_display, std::string& error);

    // No image when the server has no XFixes or does not answer.
    cursor_t current_cursor() override;

private:
    explicit DesktopCursorSource(std::unique_ptr<XConnection> connection);

    // Guards the fields below; held for one call.
    Pivrel::Mutex mutex_;
    const std::unique_ptr<XConnection> connection_;
    const bool xfixes_;
    unsigned long serial_ GUARDED_BY(mutex_);
    cursor_t last_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
