#ifndef TAVCAPTURE_PLATFORM_DESKTOP_KEY_SYMBOLS_H
#define TAVCAPTURE_PLATFORM_DESKTOP_KEY_SYMBOLS_H

#include <X11/X.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// The X key symbol of a virtual key code of input events; NoSymbol for a
// code no key has.
KeySym key_code_symbol(uint16_t key_code);

// The key symbol that types a code point: Return for a line break, Tab for a
// tab; NoSymbol for the other control characters.
KeySym code_point_symbol(char32_t code_point);

// The code points of UTF-16 text; a lone surrogate is left out, and so is
// the line feed of a carriage return and line feed, one line break.
std::vector<char32_t> typed_code_points(const std::u16string& text);

}  // namespace Platform

#endif
