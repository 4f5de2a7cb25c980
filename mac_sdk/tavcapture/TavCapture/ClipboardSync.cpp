/*
 * Mirrors plain text between the local pasteboard and the peer. poll compares the pasteboard's
 * change count with the last one seen and sends new text framed as two zero bytes, the text and a
 * NUL. receive accepts that form, or an LZ4 form carrying a network-order size. writeText stores
 * UTF-8 text and records the resulting change count, so the next poll does not send the host's own
 * write back. _mutex serialises the pasteboard access of these paths.
 */
#include "TavCapture/ClipboardSync.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <lz4.h>

#include "charset/charset.h"
#include "log/log.h"
#include "stream/bytestream.h"

// The records name the StreamManager's receive, the operation the session
// manager reaches, as their source.
#define CLIPBOARD_LOG(level, ...) \
    pivrel_run_log(level, "StreamManager", "-[StreamManager recv_clipboard_data:len:]", __LINE__, __VA_ARGS__)

namespace {

const char* const TOO_LARGE = "clipboard data too large，maximum supported size";
const char* const SIZE_INVALID = "clipboard data size  invalid";

}  // namespace

ClipboardSync::ClipboardSync(std::shared_ptr<Platform::Pasteboard> pasteboard, send_t send)
    : _pasteboard(std::move(pasteboard)), _send(std::move(send)), _changeCount(0) {}

void ClipboardSync::skipCurrentContents() {
    Pivrel::MutexLock lock(_mutex);
    // Marks the current contents as seen, so poll will not send them.
    _changeCount = _pasteboard->change_count();
}

int64_t ClipboardSync::changeCount() {
    Pivrel::MutexLock lock(_mutex);
    return _changeCount;
}

void ClipboardSync::poll() {
    std::string text;
    {
        Pivrel::MutexLock lock(_mutex);
        if (_pasteboard->change_count() == _changeCount) {
            return;
        }
        const bool hasText = _pasteboard->has_text();
        // A failed text read leaves the count unchanged, so the change is tried again.
        if (hasText && !_pasteboard->text(text)) {
            return;  // the next poll looks again
        }
        _changeCount = _pasteboard->change_count();
        // A change without text is recorded as seen, but nothing is sent.
        if (!hasText) {
            return;
        }
    }
    // The text up to its first NUL, between the two header bytes and a NUL.
    const size_t length = std::min(text.find('\0'), text.size());
    std::vector<unsigned char> payload(length + 3, 0);
    std::memcpy(payload.data() + 2, text.data(), length);
    // Sent after the lock is released.
    _send(payload.data(), static_cast<unsigned int>(payload.size()));
}

bool ClipboardSync::receive(const unsigned char* data, int32_t length) {
    const uint32_t size = static_cast<uint32_t>(length);
    if (size > CLIPBOARD_DATA_LIMIT) {
        CLIPBOARD_LOG(ERR_LEVEL, "%s", TOO_LARGE);
        return false;
    }
    // At least one byte must follow the two form bytes.
    if (size <= 2 || data == nullptr) {
        CLIPBOARD_LOG(ERR_LEVEL, "%s", SIZE_INVALID);
        return false;
    }
    if (data[0] == 0 && data[1] == 0) {
        return writeText(reinterpret_cast<const char*>(data) + 2, size - 2);
    }
    if (data[0] == 0 && data[1] == 1) {
        return receiveLz4(data, size);
    }
    return true;  // a form this host does not know: nothing written
}

bool ClipboardSync::receiveLz4(const unsigned char* data, uint32_t length) {
    const uint32_t HEADER_SIZE = 6;  // the two form bytes and the text's size
    if (length < HEADER_SIZE) {
        CLIPBOARD_LOG(ERR_LEVEL, "%s", SIZE_INVALID);
        return false;
    }
    uint32_t original = 0;
    // Copied out byte by byte, because the size sits at an unaligned offset.
    std::memcpy(&original, data + 2, sizeof(original));
    Pivrel::ByteStream::net_to_host(&original, sizeof(original));
    if (original > CLIPBOARD_DATA_LIMIT) {
        CLIPBOARD_LOG(ERR_LEVEL, "%s", TOO_LARGE);
        return true;  // taken, like a text too large to hold
    }
    // At least one byte is allocated, so an announced size of 0 still gets a buffer.
    std::unique_ptr<char[]> text(new (std::nothrow) char[std::max<uint32_t>(original, 1)]);
    if (!text) {
        return true;
    }
    const int result =
        LZ4_decompress_safe(reinterpret_cast<const char*>(data) + HEADER_SIZE, text.get(),
                            static_cast<int>(length - HEADER_SIZE), static_cast<int>(original));
    // The output must match the announced size exactly; a shorter result is ignored.
    if (result < 0 || static_cast<uint32_t>(result) != original) {
        return true;  // not the announced text: nothing written
    }
    return writeText(text.get(), original);
}

bool ClipboardSync::writeText(const char* text, size_t length) {
    // Cuts at the first NUL, so the trailing NUL that poll appends is not written.
    length = std::find(text, text + length, '\0') - text;
    CLIPBOARD_LOG(DBG_LEVEL, "recv clipboard data length = %zu", length);
    if (!Pivrel::is_utf8(text, length)) {
        CLIPBOARD_LOG(ERR_LEVEL, "text is null");
        return false;
    }
    const std::string value(text, length);
    Pivrel::MutexLock lock(_mutex);
    _pasteboard->clear();
    _pasteboard->write_text(value);
    // Recording the new count keeps the next poll from echoing this text to the peer.
    _changeCount = _pasteboard->change_count();
    return true;
}
