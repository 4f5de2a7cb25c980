/*
 * Tests the free string helpers: bounded formatting, trimming, simplifying runs, case-insensitive
 * comparison, and conversions between text and numbers, in both directions. Most tests drive one
 * function through a table of inputs and expected results. They also check what happens on
 * failure, such as whether the target value is kept, overwritten or cut. The stream-based
 * pivrel_string_to_type and pivrel_type_to_string are covered for single values and for lists,
 * where successes are appended and any failure is reported.
 */
#include <cstring>
#include <limits>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "string/string.h"

namespace {

using namespace Pivrel;

const char* const kSpace = " \t\v\r\n\f";

TEST(Snprintf, CutsAndTerminatesWithinTheBuffer) {
    struct Case {
        const char* text;
        unsigned long count;
        const char* stored;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrst", 7, "abcdefg"},
        {"abcdefg", 7, "abcdefg"},
        {"abcdefgh", 7, "abcdefg"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        // The 12-byte buffer is prefilled with 'Z', so a write past the declared size of 8 would
        // show at buffer[8].
        char buffer[12];
        std::memset(buffer, 'Z', sizeof buffer);
        // The return is the count actually stored, at most 7 with room for the terminator, not the
        // full length. The 20-character text returns 7.
        EXPECT_EQ(pivrel_snprintf(buffer, 8, "%s", c.text), c.count) << c.text;
        EXPECT_STREQ(buffer, c.stored);
        EXPECT_EQ(buffer[8], 'Z');  // nothing written past the size
    }
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    // A zero size or null buffer stores nothing and returns 0. A size of 1 holds only the
    // terminator.
    EXPECT_EQ(pivrel_snprintf(buffer, 0, "%d", 5), 0u);
    EXPECT_EQ(buffer[0], 'Z');
    EXPECT_EQ(pivrel_snprintf(nullptr, 4, "%d", 5), 0u);
    EXPECT_EQ(pivrel_snprintf(buffer, 1, "%d", 5), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(Trim, EachEndAndBoth) {
    struct Case {
        // A function pointer lets one table cover trim, trim_head and trim_tail.
        void (*trim)(std::string&, const char*);
        const char* chars;
        std::string text;
        std::string expected;
    };
    // An empty or null character set leaves the text alone. Text made only of trimmed characters
    // becomes empty.
    const Case cases[] = {
        {pivrel_string_trim, kSpace, "  x y\r\n", "x y"},
        {pivrel_string_trim, kSpace, " \t\n", ""},
        {pivrel_string_trim, "", "  x  ", "  x  "},
        {pivrel_string_trim, nullptr, "  x  ", "  x  "},
        {pivrel_string_trim, kSpace, "x", "x"},
        {pivrel_string_trim_head, kSpace, "  x  ", "x  "},
        {pivrel_string_trim_head, kSpace, "   ", ""},
        {pivrel_string_trim_tail, kSpace, "  x  ", "  x"},
        {pivrel_string_trim_tail, "\\/", "a/b//", "a/b"},
        {pivrel_string_trim_tail, "\\/", "/", ""},
        {pivrel_string_trim_tail, "\\/", "a\\b\\", "a\\b"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        c.trim(text, c.chars);
        EXPECT_EQ(text, c.expected) << '"' << c.text << '"';
    }
}

TEST(Simplify, TrimsAndCollapsesInnerRuns) {
    struct Case {
        const char* chars;
        char replacement;
        std::string text;
        std::string expected;
    };
    // Ends are trimmed and each inner run becomes one replacement character, so "a,,b,,,c" gives
    // "a;b;c". An empty set changes nothing.
    const Case cases[] = {
        {" \t", ' ', "  a \t b  ", "a b"}, {",", ';', "a,,b,,,c", "a;b;c"}, {",", ';', ",,,", ""},
        {",", ';', "abc", "abc"},          {"", ';', " a,,b ", " a,,b "},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        pivrel_string_simplify(text, c.chars, c.replacement);
        EXPECT_EQ(text, c.expected) << '"' << c.text << '"';
    }
}

TEST(CompareIgnoreCase, OrdersLikeStrcasecmp) {
    EXPECT_EQ(pivrel_strcmp_ignore_case("Content-Type", "content-type"), 0);
    EXPECT_LT(pivrel_strcmp_ignore_case("abc", "ABD"), 0);
    EXPECT_GT(pivrel_strcmp_ignore_case("b", "A"), 0);
    EXPECT_EQ(pivrel_strncmp_ignore_case("HELLO world", "hello there", 5), 0);
    // The first 7 characters differ at 'w' against 't', while the first 5 match. A count of 0
    // compares equal.
    EXPECT_NE(pivrel_strncmp_ignore_case("HELLO world", "hello there", 7), 0);
    EXPECT_EQ(pivrel_strncmp_ignore_case("a", "b", 0), 0);
}

TEST(TextToNumber, ScanFormsReportFailureAndKeepTheValue) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Leading space and trailing junk are accepted, so "12abc" gives 12. Non-numbers, empty text,
    // null and 2147483648, which is one past the int maximum, return false and leave 99 in place.
    const Case cases[] = {
        {" 42", true, 42},
        {"-17", true, -17},
        {"12abc", true, 12},
        {"x42", false, 99},
        {"", false, 99},
        {nullptr, false, 99},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 99},  // out of range: no undefined value stored
    };
    for (const Case& c : cases) {
        int value = 99;
        EXPECT_EQ(pivrel_string_to_int(c.text, value), c.ok) << (c.text ? c.text : "null");
        EXPECT_EQ(value, c.value);
    }
    short s = 1;
    // 40000 is above the short range, so the call fails and s keeps 1.
    EXPECT_FALSE(pivrel_string_to_short("40000", s));
    EXPECT_EQ(s, 1);
    EXPECT_TRUE(pivrel_string_to_short(std::string("-32768"), s));
    EXPECT_EQ(s, -32768);
    long l = 0;
    EXPECT_TRUE(pivrel_string_to_long("9223372036854775807", l));
    EXPECT_EQ(l, std::numeric_limits<long>::max());
    char c = 'q';
    // The first character is taken as it is, including a space.
    EXPECT_TRUE(pivrel_string_to_char(" z", c));
    EXPECT_EQ(c, ' ');
    EXPECT_FALSE(pivrel_string_to_char("", c));
    double d = 0;
    // Only the prefix "2.5e3" is read, giving 2500.
    EXPECT_TRUE(pivrel_string_to_double(" 2.5e3x", d));
    EXPECT_EQ(d, 2500.0);
    float f = 7;
    EXPECT_FALSE(pivrel_string_to_float("abc", f));
    EXPECT_EQ(f, 7);
}

TEST(NumberToText, PrintFormsRefuseCutText) {
    std::string text = "old";
    // Each successful call replaces the string's earlier contents.
    EXPECT_TRUE(pivrel_int_to_string(-42, text));
    EXPECT_EQ(text, "-42");
    EXPECT_TRUE(pivrel_float_to_string(1.5f, text));
    EXPECT_EQ(text, "1.500000");
    EXPECT_TRUE(pivrel_long_to_string(std::numeric_limits<long>::min(), text));
    EXPECT_EQ(text, "-9223372036854775808");
    EXPECT_TRUE(pivrel_char_to_string('A', text));
    EXPECT_EQ(text, "A");

    // 1e60 needs 68 characters: more than the 63 the string form holds.
    text = "old";
    EXPECT_FALSE(pivrel_double_to_string(1e60, text));
    EXPECT_EQ(text, "old");

    char buffer[5];
    // Five bytes hold four digits plus the terminator. 12345 needs six, so the call fails.
    EXPECT_TRUE(pivrel_short_to_string(1234, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "1234");
    EXPECT_FALSE(pivrel_short_to_string(12345, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "1234");  // cut but terminated
    // A zero size or a null buffer fails outright.
    EXPECT_FALSE(pivrel_int_to_string(1, buffer, 0));
    EXPECT_FALSE(pivrel_int_to_string(1, nullptr, 5));
}

TEST(StringToType, StreamExtractionRules) {
    bool b = false;
    // Only the word form reads as a bool. "1" fails, and b, which was true, is left false.
    EXPECT_TRUE(pivrel_string_to_type(std::string("true"), b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(pivrel_string_to_type(std::string("1"), b));
    EXPECT_FALSE(b);

    struct Case {
        std::string text;
        bool ok;
        unsigned short value;
    };
    // Overflow fails and stores the maximum 65535. "abc" fails and stores 0. Empty or blank text
    // fails and keeps 7.
    const Case cases[] = {
        {"8080", true, 8080}, {" 8080x", true, 8080}, {"70000", false, 65535},
        {"abc", false, 0},    {"", false, 7},         {"   ", false, 7},
    };
    for (const Case& c : cases) {
        unsigned short value = 7;
        EXPECT_EQ(pivrel_string_to_type(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }

    int i = 0;
    // Reading stops at the first space, and the rest is ignored.
    EXPECT_TRUE(pivrel_string_to_type(std::string("7 apples"), i));
    EXPECT_EQ(i, 7);
    unsigned char ch = 0;
    // An unsigned char takes a single character, so "65" gives '6', not 65.
    EXPECT_TRUE(pivrel_string_to_type(std::string("65"), ch));
    EXPECT_EQ(ch, '6');
    unsigned long size = 0;
    EXPECT_TRUE(pivrel_string_to_type(std::string("10485760"), size));
    EXPECT_EQ(size, 10485760u);
}

// Floating values print in fixed notation with six decimals, so 1e20 spells out every digit. Bools
// print as words, and signed char prints as a character.
TEST(TypeToString, FixedNotationAndWords) {
    std::string text;
    EXPECT_TRUE(pivrel_type_to_string(0.25f, text));
    EXPECT_EQ(text, "0.250000");
    EXPECT_TRUE(pivrel_type_to_string(1e20, text));
    EXPECT_EQ(text, "100000000000000000000.000000");
    EXPECT_TRUE(pivrel_type_to_string(false, text));
    EXPECT_EQ(text, "false");
    EXPECT_TRUE(pivrel_type_to_string(static_cast<signed char>('x'), text));
    EXPECT_EQ(text, "x");
    EXPECT_TRUE(pivrel_type_to_string(-5LL, text));
    EXPECT_EQ(text, "-5");
}

TEST(ListConversions, AppendSuccessesAndReportAnyFailure) {
    std::list<int> values{0};
    // "x" fails and is skipped, while 1 and 3 are appended after 0. One failure makes the whole
    // call return false.
    EXPECT_FALSE(pivrel_string_to_type(std::list<std::string>{"1", "x", "3"}, values));
    EXPECT_EQ(values, (std::list<int>{0, 1, 3}));
    // An empty list succeeds and appends nothing.
    EXPECT_TRUE(pivrel_string_to_type(std::list<std::string>{}, values));
    EXPECT_EQ(values.size(), 3u);

    std::list<std::string> texts{"first"};
    // The words follow the existing "first" in list order.
    EXPECT_TRUE(pivrel_type_to_string(std::list<bool>{true, false}, texts));
    EXPECT_EQ(texts, (std::list<std::string>{"first", "true", "false"}));
}

}  // namespace
