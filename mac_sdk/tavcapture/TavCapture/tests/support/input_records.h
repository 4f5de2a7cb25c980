#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_INPUT_RECORDS_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_INPUT_RECORDS_H

// Input records as a controller writes them, byte by byte and big-endian,
// independently of the host's record types.

#include <cstdint>
#include <string>

#include "test_support/test_controller.h"

namespace records {

// The modifier bytes of a key record, in wire order.
struct modifiers_t {
    uint8_t caps_lock = 0;
    uint8_t shift = 0;
    uint8_t control = 0;
    uint8_t option = 0;
    uint8_t command = 0;
    uint8_t reserved = 0;
    uint8_t help = 0;
    uint8_t fn = 0;
};

bytes_t button(uint8_t down, uint8_t button);
bytes_t wheel(uint8_t direction, uint16_t amount);
// `length` is the text length field; by default the text's size.
bytes_t text(const std::string& utf8, int length = -1);
bytes_t move(uint8_t mode, uint16_t x, uint16_t y, int16_t dx, int16_t dy, uint16_t display = 0);
bytes_t key(uint8_t down, uint16_t key_code, const modifiers_t& modifiers = modifiers_t());
bytes_t mac_wheel(uint8_t scroll_phase, uint8_t momentum_phase, int16_t wheel2, int16_t wheel1);

}  // namespace records

#endif
