/*
 * Starts each cursor snapshot zeroed and compares snapshots' images.
 */
#include "TavCapture/MouseCursorInfo.h"

#include <cstring>

MouseCursorInfo::MouseCursorInfo() { std::memset(&_cursor_data, 0, sizeof(_cursor_data)); }

bool MouseCursorInfo::hasSameImage(const MouseCursorInfo& other) const {
    // Uses this snapshot's recorded size, not its vector's length.
    return other._cursorRGBData.size() == _cursor_data.data_size && other._cursorRGBData == _cursorRGBData;
}
