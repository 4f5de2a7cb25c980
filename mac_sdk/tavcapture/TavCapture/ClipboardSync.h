#ifndef TAVCAPTURE_TAVCAPTURE_CLIPBOARDSYNC_H
#define TAVCAPTURE_TAVCAPTURE_CLIPBOARDSYNC_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/pasteboard.h"
#include "thread/mutex.h"

// Keeps the text of the general pasteboard in step with the controllers in
// both directions. The poll runs on the main loop and sends a new text on;
// a receive, on the session manager's thread, writes a controller's text.
// Payloads are two form bytes (0 0 plain, 0 1 LZ4 with the text's
// big-endian size) and the text; only the plain form is sent.
class ClipboardSync {
public:
    // Sends one clipboard payload to the controllers.
    using send_t = std::function<void(const unsigned char* data, unsigned int size)>;

    // The largest payload taken from a controller, and the largest text a
    // compressed one may announce.
    static const uint32_t CLIPBOARD_DATA_LIMIT = 52428800;

    ClipboardSync(std::shared_ptr<Platform::Pasteboard> pasteboard, send_t send);
    ClipboardSync(const ClipboardSync&) = delete;
    ClipboardSync& operator=(const ClipboardSync&) = delete;

    // Takes what the pasteboard holds now as seen, so that it is not sent.
    void skipCurrentContents();
    // Sends the pasteboard's text, up to its first NUL, when it changed
    // since last seen; a change that is not text is only taken as seen.
    void poll();
    // Writes the payload's text to the pasteboard. False, logged, for a
    // payload too large or too small or a text that is not UTF-8; true when
    // written, and when taken without writing (a form not known here, LZ4
    // data that is not the announced text).
    bool receive(const unsigned char* data, int32_t length);
    // The pasteboard's change count last seen or last set here.
    int64_t changeCount();

private:
    bool receiveLz4(const unsigned char* data, uint32_t length);
    // Writes the text, up to its first NUL, to the pasteboard; false,
    // logged, when it is not UTF-8.
    bool writeText(const char* text, size_t length);

    const std::shared_ptr<Platform::Pasteboard> _pasteboard;
    const send_t _send;
    // Guards _changeCount, so that a text written here is never taken for a
    // new one: a receive's write and its count update, and a poll's compare,
    // read and update, each run whole under it. Only the pasteboard is
    // called while it is held.
    Pivrel::Mutex _mutex;
    int64_t _changeCount GUARDED_BY(_mutex);
};

#endif
