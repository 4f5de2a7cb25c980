/*
 * Builds input records a byte at a time for tests. Each record starts with a one-byte type (1
 * button, 2 wheel, 9 text, 31 move, 50 key, 51 mac wheel), followed by its fields. Sixteen-bit
 * fields are appended through put_u16.
 */
#include "support/input_records.h"

namespace records {

bytes_t button(uint8_t down, uint8_t button) { return {1, down, button}; }

bytes_t wheel(uint8_t direction, uint16_t amount) {
    bytes_t record{2, direction};
    put_u16(record, amount);
    return record;
}

bytes_t text(const std::string& utf8, int length) {
    bytes_t record{9, 0};
    // A negative length writes the text's size; an explicit one lets a test send a field that
    // disagrees with the bytes, e.g. text("ab", 5) writes 5 but only two bytes.
    put_u16(record, static_cast<uint16_t>(length < 0 ? utf8.size() : static_cast<size_t>(length)));
    record.insert(record.end(), utf8.begin(), utf8.end());
    return record;
}

bytes_t move(uint8_t mode, uint16_t x, uint16_t y, int16_t dx, int16_t dy, uint16_t display) {
    bytes_t record{31, mode};
    // dx and dy go through uint16_t, so a move of -1 is written as 0xFFFF.
    for (uint16_t field : {x, y, static_cast<uint16_t>(dx), static_cast<uint16_t>(dy), display}) {
        put_u16(record, field);
    }
    return record;
}

bytes_t key(uint8_t down, uint16_t key_code, const modifiers_t& m) {
    // The eight modifier bytes follow down in the struct's field order, and the key code comes
    // after them.
    bytes_t record{50, down, m.caps_lock, m.shift, m.control, m.option, m.command, m.reserved, m.help, m.fn};
    put_u16(record, key_code);
    return record;
}

bytes_t mac_wheel(uint8_t scroll_phase, uint8_t momentum_phase, int16_t wheel2, int16_t wheel1) {
    bytes_t record{51, scroll_phase, momentum_phase};
    put_u16(record, static_cast<uint16_t>(wheel2));
    put_u16(record, static_cast<uint16_t>(wheel1));
    return record;
}

}  // namespace records
