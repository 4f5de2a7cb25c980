#ifndef TAVCAPTURE_TAVCAPTURE_MOUSECURSORINFO_H
#define TAVCAPTURE_TAVCAPTURE_MOUSECURSORINFO_H

#include <utility>
#include <vector>

#include "webnet_service.h"

// One snapshot of the cursor: its image as PNG file bytes and the record
// sent with it. A fresh one is empty and zero, state 0 (not sent yet).
class MouseCursorInfo {
public:
    MouseCursorInfo();

    // The PNG bytes (the name is historical: the content is PNG).
    const std::vector<unsigned char>& cursorRGBData() const { return _cursorRGBData; }
    void setCursorRGBData(std::vector<unsigned char> data) { _cursorRGBData = std::move(data); }
    const png_cursor_data_t& cursor_data() const { return _cursor_data; }
    void setCursor_data(const png_cursor_data_t& data) { _cursor_data = data; }

    // Whether the other snapshot's PNG bytes are the same as the ones sent
    // with this one: the recorded length first, then the bytes.
    bool hasSameImage(const MouseCursorInfo& other) const;

private:
    std::vector<unsigned char> _cursorRGBData;
    png_cursor_data_t _cursor_data;
};

#endif
