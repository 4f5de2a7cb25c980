#ifndef PIVREL_CHARSET_CHARSET_H
#define PIVREL_CHARSET_CHARSET_H

#include <cstddef>
#include <string>

namespace Pivrel {

namespace UTFX {
enum TYPE { UTF8 = 0, UTF16 = 1, UTF32 = 2 };
}

// Any value other than LITTLE and BIG means the host's order.
namespace ENDIAN {
enum TYPE { LITTLE = 0, BIG = 1, HOST = 2 };
}

class CharacterSetImpl;

// One text with its encoding, handed out in another encoding: the process
// locale's multibyte encoding ("ansi"), wide characters, or UTF-8/16/32.
// Failures give empty results; bad Unicode input ends the text with one
// code point 0.
class CharacterSet {
public:
    // Text in the locale's multibyte encoding.
    explicit CharacterSet(const std::string& text);
    // Unicode text in the given encoding and byte order.
    CharacterSet(const std::string& text, UTFX::TYPE type, ENDIAN::TYPE order);
    explicit CharacterSet(const std::wstring& text);
    CharacterSet(const CharacterSet& other);
    CharacterSet& operator=(const CharacterSet& other);
    ~CharacterSet();

    std::string str() const;
    operator std::string() const { return str(); }
    std::wstring wstr() const;
    operator std::wstring() const { return wstr(); }

    std::string utfx(UTFX::TYPE type, ENDIAN::TYPE order) const;
    std::string utf8(ENDIAN::TYPE order = ENDIAN::HOST) const;
    std::string utf16(ENDIAN::TYPE order = ENDIAN::HOST) const;
    std::string utf32(ENDIAN::TYPE order = ENDIAN::HOST) const;

private:
    CharacterSetImpl* m_impl;
};

std::string ansi_to_utf8(const std::string& text);
std::wstring ansi_to_unicode(const std::string& text);
// Fails (empty result) on any input that is not well-formed UTF-8, or that
// holds a zero byte, so a path is never silently shortened.
std::string utf8_to_ansi(const std::string& text);
std::wstring utf8_to_unicode(const std::string& text);
std::string unicode_to_ansi(const std::wstring& text);
std::string unicode_to_utf8(const std::wstring& text);
// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF); zero bytes are allowed.
bool is_utf8(const char* data, std::size_t size);

}  // namespace Pivrel

#endif
