/*
 * Converts text between locale-encoded narrow strings, wide strings and UTF-8, UTF-16 or UTF-32
 * byte strings in either byte order. CharacterSet owns a heap implementation. CharacterSetString
 * holds narrow text, either locale text or UTF bytes tagged with a type and order, and
 * CharacterSetWString holds wide text. Unicode conversions go code point by code point through
 * convert_utf, which pairs a reader (get_char) with a writer (put_char). Locale text passes
 * through ansi_to_wide or wide_to_ansi, which set LC_CTYPE from the environment once and then use
 * either strict UTF-8 or the C library's mbsrtowcs/wcsrtombs. Failures and a missing
 * implementation give empty strings, not errors.
 */
#include "charset/charset.h"

#include <langinfo.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <utility>

namespace Pivrel {

namespace {

// The value 1 is stored in 16 bits and its lowest-addressed byte is read. That byte is 1 only when
// the low byte is stored first.
bool host_is_little_endian() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Only LITTLE and BIG are fixed. Every other value, such as HOST, resolves to the byte order of
// the running machine.
bool is_little(ENDIAN::TYPE order) {
    if (order == ENDIAN::LITTLE)
        return true;
    if (order == ENDIAN::BIG)
        return false;
    return host_is_little_endian();
}

// get_char and put_char treat every type other than UTF8 and UTF16 as UTF32, so callers check with
// this first to reject out-of-range values.
bool is_valid_type(UTFX::TYPE type) {
    return type == UTFX::UTF8 || type == UTFX::UTF16 || type == UTFX::UTF32;
}

// ---- Locale set-up -------------------------------------------------------

std::once_flag s_locale_once;
// File names on Linux are bytes: under a UTF-8 locale, or the C/POSIX locale
// that cannot name non-ASCII characters at all, locale text is taken to be
// UTF-8 and converted by validated pass-through.
bool s_locale_is_utf8 = true;

void locale_init() {
    std::call_once(s_locale_once, [] {
        // The empty name adopts the environment's LC_CTYPE for the whole process. Once the
        // call_once has run, this is not repeated.
        std::setlocale(LC_CTYPE, "");
        const char* name = std::setlocale(LC_CTYPE, nullptr);
        const char* codeset = nl_langinfo(CODESET);
        // The codeset is compared exactly, so only the spelling "UTF-8" selects pass-through. Any
        // other codeset uses the C library's conversions.
        s_locale_is_utf8 = name == nullptr || std::strcmp(name, "C") == 0 ||
                           std::strcmp(name, "POSIX") == 0 ||
                           (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0);
    });
}

// ---- Readers and writers of the UTF encodings ----------------------------

using Cursor = const unsigned char*;

// Builds the value most significant byte first. For little-endian it walks the bytes backwards, so
// 34 12 with size 2 gives 0x1234.
std::uint32_t read_unit(Cursor p, int size, bool little) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        const int index = little ? size - 1 - i : i;
        value = (value << 8) | p[index];
    }
    return value;
}

// This is the inverse of read_unit: 0x1234 with size 2 becomes 34 12 when little and 12 34 when
// big.
void put_unit(std::string& out, std::uint32_t value, int size, bool little) {
    for (int i = 0; i < size; ++i) {
        const int shift = 8 * (little ? i : size - 1 - i);
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Lenient on purpose: continuation bytes are not checked and overlong forms
// and surrogates decode as they stand; bad or cut-off input gives 0 and
// consumes the rest.
std::uint32_t get_utf8char(Cursor& p, Cursor end) {
    if (p >= end)
        return 0;
    const unsigned b = *p;
    if (b < 0x80) {
        ++p;
        return b;
    }
    int length = 0;
    std::uint32_t value = 0;
    // Bytes 0x80-0xBF and 0xF8-0xFF leave length at 0. For example, E2 82 AC decodes as 0x2, then
    // 0x82, then 0x20AC.
    if (b >= 0xC0 && b <= 0xDF) {
        length = 2;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        value = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF7) {
        length = 4;
        value = b & 0x07;
    }
    // Because p jumps to end, convert_utf writes a single U+0000 and stops instead of decoding the
    // remaining bytes.
    if (length == 0 || end - p < length) {
        p = end;
        return 0;
    }
    for (int i = 1; i < length; ++i)
        value = (value << 6) | (p[i] & 0x3F);
    p += length;
    return value;
}

std::uint32_t get_utf16char(Cursor& p, Cursor end, bool little) {
    // A lead unit in 0xD800-0xDBFF forms a pair only if four bytes remain, and the second unit is
    // taken as it stands. For example, D83D DE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
    if (end - p >= 4) {
        const std::uint32_t first = read_unit(p, 2, little);
        if ((first & 0xFC00) == 0xD800) {
            const std::uint32_t second = read_unit(p + 2, 2, little);
            p += 4;
            return (((first & 0x3FF) << 10) | (second & 0x3FF)) + 0x10000;
        }
    }
    // Any other unit, including a lead surrogate with no room for a partner, is returned as it is.
    // A single trailing byte gives 0 and ends the text.
    if (end - p >= 2) {
        const std::uint32_t unit = read_unit(p, 2, little);
        p += 2;
        return unit;
    }
    p = end;
    return 0;
}

std::uint32_t get_utf32char(Cursor& p, Cursor end, bool little) {
    // A partial unit of 1-3 bytes at the end gives 0 and consumes the rest.
    if (end - p < 4) {
        p = end;
        return 0;
    }
    const std::uint32_t value = read_unit(p, 4, little);
    p += 4;
    return value;
}

// Chooses the length from cp, so 0x20AC becomes E2 82 AC.
void put_utf8char(std::string& out, std::uint32_t cp) {
    auto push = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte & 0xFF)); };
    if (cp < 0x80) {
        push(cp);
    } else if (cp < 0x800) {
        push(0xC0 | (cp >> 6));
        push(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        push(0xE0 | (cp >> 12));
        push(0x80 | ((cp >> 6) & 0x3F));
        push(0x80 | (cp & 0x3F));
    } else {
        push(0xF0 | (cp >> 18));
        push(0x80 | ((cp >> 12) & 0x3F));
        push(0x80 | ((cp >> 6) & 0x3F));
        push(0x80 | (cp & 0x3F));
    }
}

void put_utf16char(std::string& out, std::uint32_t cp, bool little) {
    // Surrogate values and values above 0x10FFFF write nothing and are dropped. For 0x1F600,
    // 0xF600 >> 10 = 0x3D gives D83D and 0x1F600 & 0x3FF = 0x200 gives DE00.
    if (cp < 0xD800 || (cp >= 0xE000 && cp <= 0xFFFF)) {
        put_unit(out, cp, 2, little);
    } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
        put_unit(out, 0xD800 | ((cp - 0x10000) >> 10), 2, little);
        put_unit(out, 0xDC00 | (cp & 0x3FF), 2, little);
    }
}

std::uint32_t get_char(UTFX::TYPE type, Cursor& p, Cursor end, bool little) {
    switch (type) {
        case UTFX::UTF8:
            return get_utf8char(p, end);
        case UTFX::UTF16:
            return get_utf16char(p, end, little);
        default:
            return get_utf32char(p, end, little);
    }
}

void put_char(UTFX::TYPE type, std::string& out, std::uint32_t cp, bool little) {
    switch (type) {
        case UTFX::UTF8:
            put_utf8char(out, cp);
            break;
        case UTFX::UTF16:
            put_utf16char(out, cp, little);
            break;
        default:
            put_unit(out, cp, 4, little);
            break;
    }
}

bool starts_with(const std::string& text, const char* prefix, std::size_t length) {
    return text.size() >= length && std::memcmp(text.data(), prefix, length) == 0;
}

// Length of the byte-order mark that text starts with (0 when none); a UTF-16
// or UTF-32 mark overrides the byte order the caller named.
std::size_t byte_order_mark(const std::string& text, UTFX::TYPE type, bool& little) {
    // A UTF-8 mark leaves the byte order as it is. A size above 2 is the same as having the three
    // bytes starting the text.
    if (type == UTFX::UTF8)
        return text.size() > 2 && starts_with(text, "\xEF\xBB\xBF", 3) ? 3 : 0;
    if (type == UTFX::UTF16 && text.size() > 1) {
        if (starts_with(text, "\xFF\xFE", 2))
            return little = true, 2;
        if (starts_with(text, "\xFE\xFF", 2))
            return little = false, 2;
    }
    if (type == UTFX::UTF32 && text.size() > 3) {
        if (starts_with(text, "\xFF\xFE\x00\x00", 4))
            return little = true, 4;
        if (starts_with(text, "\x00\x00\xFE\xFF", 4))
            return little = false, 4;
    }
    return 0;
}

// The shared shape of every UTF-to-UTF converter; both types must be valid.
std::string convert_utf(const std::string& in, UTFX::TYPE from, bool in_little, UTFX::TYPE to,
                        bool out_little) {
    std::string out;
    // in_little is a by-value copy, so a mark found here changes the order only for this
    // conversion.
    const std::size_t mark = byte_order_mark(in, from, in_little);
    Cursor p = reinterpret_cast<Cursor>(in.data()) + mark;
    const Cursor end = reinterpret_cast<Cursor>(in.data()) + in.size();
    // An input mark is written again as U+FEFF in the target encoding and order. For example,
    // UTF-16 FF FE converted to UTF-8 gives EF BB BF. Input without a mark gives output without
    // one.
    if (mark != 0)
        put_char(to, out, 0xFEFF, out_little);
    // Each read either advances p by at least one byte or moves it to end, so the loop always
    // ends.
    while (p < end)
        put_char(to, out, get_char(from, p, end, in_little), out_little);
    return out;
}

// ---- Strict UTF-8, for paths and for pass-through locales ----------------

// Reads one well-formed UTF-8 sequence (RFC 3629): no overlong forms, no
// surrogates, nothing above 0x10FFFF, every continuation byte 10xxxxxx.
bool get_utf8char_strict(Cursor& p, Cursor end, std::uint32_t& cp) {
    // Requires p < end, since the lead byte is read before any bounds check.
    const unsigned b = *p;
    int length = 0;
    std::uint32_t least = 0;
    if (b < 0x80) {
        cp = b;
        ++p;
        return true;
    }
    // C0 and C1 could only start overlong two-byte forms, and F5 and above could only give values
    // over 0x10FFFF, so they leave length at 0 and are rejected.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2, least = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3, least = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4, least = 0x10000, cp = b & 0x07;
    }
    // On failure p stays at the start of the bad sequence and cp may be partly built.
    if (length == 0 || end - p < length)
        return false;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // least rejects overlong forms: E0 80 80 builds 0, which is below 0x800, so it fails.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    p += length;
    return true;
}

bool is_strict_utf8_without_zero(const std::string& text) {
    // An embedded zero is refused because the later steps read the text through c_str() and would
    // stop at the first zero.
    return text.find('\0') == std::string::npos && is_utf8(text.data(), text.size());
}

// ---- Locale text and wide characters -------------------------------------

// Measures, then converts a zero-terminated text with mbsrtowcs or wcsrtombs;
// false for text the locale cannot convert.
template <typename From, typename To>
bool convert_with_locale(std::size_t (*convert)(To*, const From**, std::size_t, std::mbstate_t*),
                         const From* text, std::basic_string<To>& out) {
    std::mbstate_t state{};
    const From* source = text;
    // With a null destination the call only measures. It returns the number of characters without
    // the terminator, or -1 as size_t for text it cannot convert.
    const std::size_t count = convert(nullptr, &source, 0, &state);
    if (count == static_cast<std::size_t>(-1))
        return false;
    out.resize(count);
    // The measuring call advanced both the state and the source, so both are reset before the real
    // conversion.
    state = std::mbstate_t{};
    source = text;
    convert(&out[0], &source, count, &state);
    return true;
}

bool ansi_to_wide(const char* text, std::wstring& out) {
    out.clear();
    // A null or empty text counts as success with an empty result.
    if (text == nullptr || *text == '\0')
        return true;
    locale_init();
    if (s_locale_is_utf8) {
        Cursor p = reinterpret_cast<Cursor>(text);
        const Cursor end = p + std::strlen(text);
        std::uint32_t cp = 0;
        while (p < end) {
            // One bad sequence fails the whole text and leaves out empty, not half converted.
            if (!get_utf8char_strict(p, end, cp))
                return out.clear(), false;
            // wchar_t is four bytes (see the static_assert below), so every code point fits in one
            // wide character.
            out.push_back(static_cast<wchar_t>(cp));
        }
        return true;
    }
    return convert_with_locale(std::mbsrtowcs, text, out);
}

bool wide_to_ansi(const wchar_t* text, std::string& out) {
    out.clear();
    if (text == nullptr || *text == L'\0')
        return true;
    locale_init();
    if (s_locale_is_utf8) {
        for (; *text != L'\0'; ++text) {
            const auto cp = static_cast<std::uint32_t>(*text);
            // Only Unicode scalar values are accepted. Any other wide character fails the whole
            // conversion with an empty result.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return out.clear(), false;
            put_utf8char(out, cp);
        }
        return true;
    }
    return convert_with_locale(std::wcsrtombs, text, out);
}

static_assert(sizeof(wchar_t) == 4, "wide characters must hold UTF-32 code points");

// Reads the bytes as host-order UTF-32. Up to three trailing bytes that do not fill a wide
// character are dropped.
std::wstring utf32_bytes_to_wide(const std::string& bytes) {
    std::wstring wide(bytes.size() / 4, L'\0');
    if (!wide.empty())
        std::memcpy(&wide[0], bytes.data(), wide.size() * 4);
    return wide;
}

// Gives the wide characters' raw bytes, which are host-order UTF-32 for the converters to read.
std::string wide_to_utf32_bytes(const std::wstring& wide) {
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 4);
}

}  // namespace

// ---- Implementations -----------------------------------------------------

class CharacterSetImpl {
public:
    virtual ~CharacterSetImpl() = default;
    // Implementations allocate with nothrow new, so clone may return null.
    virtual CharacterSetImpl* clone() const = 0;
    virtual std::string str() const = 0;
    virtual std::string utfx(UTFX::TYPE type, ENDIAN::TYPE order) const = 0;
    virtual std::wstring wstr() const = 0;
};

namespace {

// Narrow text that is either locale text (m_unicode false) or UTF bytes of type m_type in order
// m_little. Each conversion starts again from m_text.
class CharacterSetString : public CharacterSetImpl {
public:
    explicit CharacterSetString(const std::string& text)
        : m_text(text),
          m_type(UTFX::UTF8),
          m_unicode(false),
          m_little(false),
          m_host_little(host_is_little_endian()) {}
    // HOST is resolved to the machine's order here. The type is not checked until a conversion
    // runs.
    CharacterSetString(const std::string& text, UTFX::TYPE type, ENDIAN::TYPE order)
        : m_text(text),
          m_type(type),
          m_unicode(true),
          m_little(is_little(order)),
          m_host_little(host_is_little_endian()) {}

    CharacterSetImpl* clone() const override { return new (std::nothrow) CharacterSetString(*this); }

    std::string str() const override {
        std::string out;
        if (!m_unicode)
            return m_text;
        if (!is_valid_type(m_type))
            return out;
        // Unicode text goes to host-order UTF-32, then to wide characters, then to locale text.
        // Any failure along the way gives an empty string.
        const std::wstring wide = utf32_bytes_to_wide(to_host_utf32());
        wide_to_ansi(wide.c_str(), out);
        return out;
    }

    std::wstring wstr() const override {
        std::wstring out;
        if (!m_unicode) {
            ansi_to_wide(m_text.c_str(), out);
            return out;
        }
        if (!is_valid_type(m_type))
            return out;
        return utf32_bytes_to_wide(to_host_utf32());
    }

    std::string utfx(UTFX::TYPE type, ENDIAN::TYPE order) const override {
        if (!is_valid_type(type))
            return std::string();
        if (!m_unicode) {
            std::wstring wide;
            // Locale text is first decoded through the locale into wide characters and then
            // re-encoded from host-order UTF-32.
            if (!ansi_to_wide(m_text.c_str(), wide))
                return std::string();
            return convert_utf(wide_to_utf32_bytes(wide), UTFX::UTF32, m_host_little, type, is_little(order));
        }
        if (!is_valid_type(m_type))
            return std::string();
        // UTF-8 to UTF-8 returns the stored bytes unchanged, so any mark and any bytes the lenient
        // reader would change are kept.
        if (m_type == UTFX::UTF8 && type == UTFX::UTF8)
            return m_text;
        return convert_utf(m_text, m_type, m_little, type, is_little(order));
    }

private:
    std::string to_host_utf32() const {
        return convert_utf(m_text, m_type, m_little, UTFX::UTF32, m_host_little);
    }

    std::string m_text;
    UTFX::TYPE m_type;
    // false means m_text is locale text, and then m_type and m_little are ignored.
    bool m_unicode;
    bool m_little;
    bool m_host_little;
};

// Holds wide text, which is read as host-order UTF-32 by every conversion.
class CharacterSetWString : public CharacterSetImpl {
public:
    explicit CharacterSetWString(const std::wstring& text)
        : m_text(text), m_host_little(host_is_little_endian()) {}

    CharacterSetImpl* clone() const override { return new (std::nothrow) CharacterSetWString(*this); }

    std::string str() const override {
        std::string out;
        wide_to_ansi(m_text.c_str(), out);
        return out;
    }

    std::wstring wstr() const override { return m_text; }

    std::string utfx(UTFX::TYPE type, ENDIAN::TYPE order) const override {
        if (!is_valid_type(type))
            return std::string();
        return convert_utf(wide_to_utf32_bytes(m_text), UTFX::UTF32, m_host_little, type, is_little(order));
    }

private:
    std::wstring m_text;
    bool m_host_little;
};

}  // namespace

// ---- Facade --------------------------------------------------------------

CharacterSet::CharacterSet(const std::string& text) : m_impl(new (std::nothrow) CharacterSetString(text)) {}

// With nothrow new a failed allocation leaves m_impl null, and every accessor then returns an
// empty string.
CharacterSet::CharacterSet(const std::string& text, UTFX::TYPE type, ENDIAN::TYPE order)
    : m_impl(new (std::nothrow) CharacterSetString(text, type, order)) {}

CharacterSet::CharacterSet(const std::wstring& text) : m_impl(new (std::nothrow) CharacterSetWString(text)) {}

CharacterSet::CharacterSet(const CharacterSet& other)
    : m_impl(other.m_impl != nullptr ? other.m_impl->clone() : nullptr) {}

// Copy and swap: the old implementation is deleted when copy goes out of scope. Self-assignment
// works because the clone is made before the swap.
CharacterSet& CharacterSet::operator=(const CharacterSet& other) {
    CharacterSet copy(other);
    std::swap(m_impl, copy.m_impl);
    return *this;
}

CharacterSet::~CharacterSet() { delete m_impl; }

std::string CharacterSet::str() const { return m_impl != nullptr ? m_impl->str() : std::string(); }

std::wstring CharacterSet::wstr() const { return m_impl != nullptr ? m_impl->wstr() : std::wstring(); }

std::string CharacterSet::utfx(UTFX::TYPE type, ENDIAN::TYPE order) const {
    return m_impl != nullptr ? m_impl->utfx(type, order) : std::string();
}

// The order has no effect on UTF-8 output, but it is passed through unchanged.
std::string CharacterSet::utf8(ENDIAN::TYPE order) const { return utfx(UTFX::UTF8, order); }
std::string CharacterSet::utf16(ENDIAN::TYPE order) const { return utfx(UTFX::UTF16, order); }
std::string CharacterSet::utf32(ENDIAN::TYPE order) const { return utfx(UTFX::UTF32, order); }

// ---- Free conversions ----------------------------------------------------

std::string ansi_to_utf8(const std::string& text) { return CharacterSet(text).utf8(ENDIAN::HOST); }

std::wstring ansi_to_unicode(const std::string& text) { return CharacterSet(text).wstr(); }

std::string utf8_to_ansi(const std::string& text) {
    // Only this path checks strictly. Bad UTF-8 or an embedded zero gives an empty string before
    // any conversion.
    if (!is_strict_utf8_without_zero(text))
        return std::string();
    return CharacterSet(text, UTFX::UTF8, ENDIAN::HOST).str();
}

std::wstring utf8_to_unicode(const std::string& text) {
    // The lenient reader is used here, so C0 80 decodes to a single U+0000 wide character instead
    // of failing.
    return CharacterSet(text, UTFX::UTF8, ENDIAN::HOST).wstr();
}

std::string unicode_to_ansi(const std::wstring& text) { return CharacterSet(text).str(); }

std::string unicode_to_utf8(const std::wstring& text) { return CharacterSet(text).utf8(ENDIAN::HOST); }

// Empty input has no sequence to reject and returns true.
bool is_utf8(const char* data, std::size_t size) {
    Cursor p = reinterpret_cast<Cursor>(data);
    const Cursor end = p + size;
    std::uint32_t cp = 0;
    while (p < end) {
        if (!get_utf8char_strict(p, end, cp))
            return false;
    }
    return true;
}

}  // namespace Pivrel
