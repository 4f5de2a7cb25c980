/*
 * Tests CharacterSet conversions among UTF-8, UTF-16 and UTF-32 in chosen byte orders, along with
 * the wide-string helpers, copying, and the locale ("ansi") conversions. Inputs and expectations
 * are hex strings turned into bytes by bytes(), and outputs are compared through hex() so a
 * failure prints readable bytes. The last test builds a Latin-1 locale with localedef and runs its
 * checks in a child process, so the locale variables it sets stay out of the test process.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "charset/charset.h"
#include "test_support/temp_dir.h"

namespace {

using Pivrel::CharacterSet;
namespace UTFX = Pivrel::UTFX;
namespace ENDIAN = Pivrel::ENDIAN;

// Parses space-separated hex byte values, for example "E2 82 AC" into three bytes. Reading stops
// at the first token that is not hex, and an empty string gives no bytes.
std::string bytes(const std::string& hex) {
    std::istringstream in(hex);
    std::string out;
    unsigned value = 0;
    while (in >> std::hex >> value)
        out.push_back(static_cast<char>(value));
    return out;
}

// Each byte becomes two upper-case hex digits and a space; part holds those three characters plus
// the terminator.
std::string hex(const std::string& data) {
    std::string out;
    char part[4];
    for (unsigned char c : data) {
        std::snprintf(part, sizeof(part), "%02X ", c);
        out += part;
    }
    return out;
}

struct UtfCase {
    const char* input;
    UTFX::TYPE from;
    ENDIAN::TYPE from_order;
    UTFX::TYPE to;
    ENDIAN::TYPE to_order;
    const char* expected;
};

// The emoji U+1F600 shows the surrogate split: 0x1F600 - 0x10000 = 0xF600, whose high ten bits
// 0x3D give D83D and whose low ten bits 0x200 give DE00. In the first byte-order-mark row, FF FE
// marks little-endian although BIG is named.
TEST(CharacterSet, ConvertsBetweenUnicodeEncodings) {
    const UtfCase cases[] = {
        // The euro sign and a code point beyond the basic plane.
        {"E2 82 AC", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF16, ENDIAN::LITTLE, "AC 20"},
        {"E2 82 AC", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF16, ENDIAN::BIG, "20 AC"},
        {"E2 82 AC", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF32, ENDIAN::BIG, "00 00 20 AC"},
        {"F0 9F 98 80", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF16, ENDIAN::BIG, "D8 3D DE 00"},
        {"D8 3D DE 00", UTFX::UTF16, ENDIAN::BIG, UTFX::UTF8, ENDIAN::HOST, "F0 9F 98 80"},
        {"00 01 F6 00", UTFX::UTF32, ENDIAN::BIG, UTFX::UTF16, ENDIAN::LITTLE, "3D D8 00 DE"},
        // Byte-order marks: skipped, written in the target, and they override the named order.
        {"FF FE 41 00", UTFX::UTF16, ENDIAN::BIG, UTFX::UTF8, ENDIAN::HOST, "EF BB BF 41"},
        {"EF BB BF 41", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF32, ENDIAN::LITTLE, "FF FE 00 00 41 00 00 00"},
        {"00 00 FE FF 00 00 00 41", UTFX::UTF32, ENDIAN::LITTLE, UTFX::UTF16, ENDIAN::BIG, "FE FF 00 41"},
        {"EF BB", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF16, ENDIAN::BIG, "00 00"},
        // Bad or cut-off input ends the text with one code point 0.
        {"41 80 42", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF16, ENDIAN::LITTLE, "41 00 00 00"},
        {"41 C3", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF32, ENDIAN::BIG, "00 00 00 41 00 00 00 00"},
        {"41 F8 80 80 80 80", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF8, ENDIAN::HOST, "41 F8 80 80 80 80"},
        {"41 F8 80 80 80 80", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF16, ENDIAN::BIG, "00 41 00 00"},
        {"41 00 42", UTFX::UTF16, ENDIAN::LITTLE, UTFX::UTF8, ENDIAN::HOST, "41 00"},
        {"00 00 00 41 00 00", UTFX::UTF32, ENDIAN::BIG, UTFX::UTF8, ENDIAN::HOST, "41 00"},
        // The pure converters pass surrogates and overlong forms through unchecked.
        {"ED A0 80", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF32, ENDIAN::BIG, "00 00 D8 00"},
        {"D8 00", UTFX::UTF16, ENDIAN::BIG, UTFX::UTF8, ENDIAN::HOST, "ED A0 80"},
        {"C1 81", UTFX::UTF8, ENDIAN::HOST, UTFX::UTF16, ENDIAN::BIG, "00 41"},
        // UTF-16 cannot carry surrogate code points or values above 0x10FFFF.
        {"00 11 00 00", UTFX::UTF32, ENDIAN::BIG, UTFX::UTF16, ENDIAN::BIG, ""},
        {"00 00 D8 00", UTFX::UTF32, ENDIAN::BIG, UTFX::UTF16, ENDIAN::BIG, ""},
        {"00 20 00 00", UTFX::UTF32, ENDIAN::BIG, UTFX::UTF8, ENDIAN::HOST, "F8 80 80 80"},
    };
    for (const UtfCase& c : cases) {
        const CharacterSet text(bytes(c.input), c.from, c.from_order);
        EXPECT_EQ(hex(bytes(c.expected)), hex(text.utfx(c.to, c.to_order)))
            << "input " << c.input << " from " << c.from << " to " << c.to;
    }
}

TEST(CharacterSet, HostOrderMatchesTheMachine) {
    const CharacterSet euro(bytes("E2 82 AC"), UTFX::UTF8, ENDIAN::HOST);
    const std::string little = euro.utf16(ENDIAN::LITTLE);
    const std::string big = euro.utf16(ENDIAN::BIG);
    const std::uint16_t unit = 0x20AC;
    const std::string host(reinterpret_cast<const char*>(&unit), 2);
    EXPECT_EQ(hex(host), hex(euro.utf16(ENDIAN::HOST)));
    // An order value outside the enumeration, 7 here, is expected to behave as HOST.
    EXPECT_EQ(hex(host), hex(euro.utf16(static_cast<ENDIAN::TYPE>(7))));
    EXPECT_TRUE(host == little || host == big);
}

TEST(CharacterSet, WideTextAndUnknownTypes) {
    const std::wstring wide = L"\u20AC\U0001F600";
    const std::string utf8 = bytes("E2 82 AC F0 9F 98 80");
    EXPECT_EQ(wide, Pivrel::utf8_to_unicode(utf8));
    EXPECT_EQ(hex(utf8), hex(Pivrel::unicode_to_utf8(wide)));
    EXPECT_EQ(hex(bytes("20 AC D8 3D DE 00")), hex(CharacterSet(wide).utf16(ENDIAN::BIG)));
    EXPECT_EQ(wide, CharacterSet(bytes("AC 20 3D D8 00 DE"), UTFX::UTF16, ENDIAN::LITTLE).wstr());

    // A source type of 3 gives empty text from every accessor, and 3 as a target gives empty
    // output whatever the source.
    const CharacterSet unknown(utf8, static_cast<UTFX::TYPE>(3), ENDIAN::HOST);
    EXPECT_EQ("", unknown.str());
    EXPECT_EQ(L"", unknown.wstr());
    EXPECT_EQ("", unknown.utf8());
    EXPECT_EQ("",
              CharacterSet(utf8, UTFX::UTF8, ENDIAN::HOST).utfx(static_cast<UTFX::TYPE>(3), ENDIAN::HOST));
    EXPECT_EQ("", CharacterSet(wide).utfx(static_cast<UTFX::TYPE>(3), ENDIAN::HOST));
    EXPECT_EQ("", CharacterSet(std::string("abc")).utfx(static_cast<UTFX::TYPE>(3), ENDIAN::HOST));
}

TEST(CharacterSet, CopiesAreIndependent) {
    // The original is deleted before the copies are read, so the copies must hold their own data;
    // the self-assignment further down must leave the value intact.
    auto* first = new CharacterSet(std::string("abc"), UTFX::UTF8, ENDIAN::HOST);
    CharacterSet second(*first);
    CharacterSet third(std::wstring(L"x"));
    third = *first;
    delete first;
    EXPECT_EQ("abc", second.str());
    second = CharacterSet(std::wstring(L"changed"));
    EXPECT_EQ("changed", second.str());
    EXPECT_EQ("abc", third.utf8());
    third = third;
    EXPECT_EQ(L"abc", third.wstr());
}

// The test environment runs under the C or C.UTF-8 locale: locale text is UTF-8.
TEST(CharacterSet, PathConversionPassesWellFormedUtf8Through) {
    // F4 8F BF BF is U+10FFFF, the highest code point, so the accepted set reaches the top of the
    // valid range.
    const std::string ok[] = {"", "/tmp/plain.log", "caf\xC3\xA9/\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                              "\xF4\x8F\xBF\xBF"};
    for (const std::string& path : ok) {
        EXPECT_EQ(path, Pivrel::utf8_to_ansi(path)) << hex(path);
        EXPECT_EQ(path, Pivrel::ansi_to_utf8(path)) << hex(path);
    }
    const std::string bad[] = {
        "a\xC0\xAF"
        "b",                  // overlong "/"
        "a\xE0\x80\xAF",      // overlong, three bytes
        "a\xED\xA0\x80",      // surrogate
        "a\xF4\x90\x80\x80",  // above 0x10FFFF
        "a\xC3\x28",          // bad continuation byte
        "a\xC3",              // cut off
        "a\x80",              // stray continuation byte
        std::string("a\0b", 3),
    };
    for (const std::string& path : bad) {
        EXPECT_EQ("", Pivrel::utf8_to_ansi(path)) << hex(path);
        // is_utf8 accepts only the string with an embedded NUL, whose bytes are valid UTF-8, yet
        // utf8_to_ansi still returns empty for it.
        EXPECT_EQ(path.find('\0') != std::string::npos, Pivrel::is_utf8(path.data(), path.size()))
            << hex(path);
    }
    for (const std::string& path : ok) {
        EXPECT_TRUE(Pivrel::is_utf8(path.data(), path.size())) << hex(path);
    }
    // 0xFF never occurs in UTF-8, so with UTF-8 locale text this conversion returns empty; the
    // lone surrogate D800 below has no locale form either.
    EXPECT_EQ("", Pivrel::ansi_to_utf8("a\xFF"));
    EXPECT_EQ(L"caf\u00E9", Pivrel::ansi_to_unicode("caf\xC3\xA9"));
    EXPECT_EQ("caf\xC3\xA9", Pivrel::unicode_to_ansi(L"caf\u00E9"));
    EXPECT_EQ("", Pivrel::unicode_to_ansi(std::wstring(1, static_cast<wchar_t>(0xD800))));
}

// Under a locale with another code set, text really is converted.
TEST(CharacterSet, ConvertsThroughASingleByteLocale) {
    TempDir dir;
    // localedef -c builds en_US with the ISO-8859-1 code set into the temporary directory; if
    // localedef fails or is missing, the test is skipped.
    const std::string command =
        "localedef -c -i en_US -f ISO-8859-1 " + dir.path() + "/en_US.ISO-8859-1 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "localedef cannot build a locale";
    // The threadsafe style runs the child by re-executing the test binary rather than forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child sets LOCPATH to the built locale and LC_ALL to its name, counts the failed checks
    // and exits with that count, so exit code 0 means all four held. é is E9 in Latin-1 and C3 A9
    // in UTF-8, and the euro sign has no Latin-1 byte.
    EXPECT_EXIT(
        {
            setenv("LOCPATH", dir.path().c_str(), 1);
            setenv("LC_ALL", "en_US.ISO-8859-1", 1);
            int failures = 0;
            failures += Pivrel::ansi_to_utf8("caf\xE9") != "caf\xC3\xA9";
            failures += Pivrel::utf8_to_ansi("caf\xC3\xA9") != "caf\xE9";
            failures += Pivrel::utf8_to_ansi("\xE2\x82\xAC") != "";  // no euro in Latin-1
            failures += Pivrel::ansi_to_unicode("\xE9") != L"\u00E9";
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
