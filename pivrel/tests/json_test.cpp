/*
 * Tests Pivrel::Json, a parsed JSON document that is read and changed through a cursor.
 * set_document or load parses text, and into_element and outof_element move the cursor down into a
 * member or item and back up. The get, add, set and remove calls act on members or items of the
 * value under the cursor and fail when its kind does not fit. Most cases compare compact() output
 * with expected strings, pinning number formatting, escaping, member order and the 1000-level
 * nesting limit; many failed calls are checked to leave outputs and the document unchanged.
 */
#include <fstream>
#include <list>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/json.h"
#include "test_support/temp_dir.h"

namespace {

using Pivrel::Json;
using Pivrel::json_value_t;

// With false, get_document gives the one-line form; every expectation shows it ends in a newline.
std::string compact(Json& json) {
    std::string text;
    json.get_document(text, false);
    return text;
}

// Depth 3 gives [[[]]]; used to probe the nesting limit.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes exactly as written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Json, NewDocumentIsNullAtTheRoot) {
    Json json;
    // A fresh document holds null, which counts as SIMPLE, has size 0 and has no outer level to
    // step out to.
    EXPECT_EQ(json.get_type(), json_value_t::SIMPLE);
    EXPECT_EQ(json.get_size(), 0u);
    EXPECT_FALSE(json.outof_element());
    EXPECT_EQ(compact(json), "null\n");
}

TEST(Json, CursorWalk) {
    Json json;
    ASSERT_TRUE(json.set_document(R"({"a":[1,2,3],"b":{"c":true}})"));
    EXPECT_EQ(json.get_type(), json_value_t::OBJECT);
    // get_size is 0 for an object and 3 for the array a below.
    EXPECT_EQ(json.get_size(), 0u);

    std::string text;
    // Text reads work only on scalar members, so the object b fails.
    EXPECT_FALSE(json.get_element("b", text));
    json_value_t::v_t kind = json_value_t::SIMPLE;
    EXPECT_TRUE(json.get_element_type("b", kind));
    EXPECT_EQ(kind, json_value_t::OBJECT);
    EXPECT_FALSE(json.get_element_type("zz", kind));
    std::list<std::string> texts;
    EXPECT_TRUE(json.get_element("a", texts));
    EXPECT_EQ(texts, (std::list<std::string>{"1", "2", "3"}));

    ASSERT_TRUE(json.into_element("a"));
    EXPECT_EQ(json.get_type(), json_value_t::ARRAY);
    EXPECT_EQ(json.get_size(), 3u);
    // On an array, every operation by name fails and changes nothing.
    EXPECT_FALSE(json.into_element("a"));
    EXPECT_FALSE(json.find_element("a"));
    EXPECT_FALSE(json.get_element("a", text));
    EXPECT_FALSE(json.add_element("x"));
    EXPECT_FALSE(json.add_element("x", "text"));
    EXPECT_FALSE(json.add_element("x", 5, false));
    EXPECT_FALSE(json.remove_element("x"));
    EXPECT_FALSE(json.into_element(3UL));
    // Index 3 is past the end of the three items; 2 is the last one.
    ASSERT_TRUE(json.into_element(2UL));
    EXPECT_EQ(json.get_type(), json_value_t::SIMPLE);
    // Two steps lead back to the root, and a third finds no parent.
    EXPECT_TRUE(json.outof_element());
    EXPECT_TRUE(json.outof_element());
    EXPECT_FALSE(json.outof_element());
    EXPECT_EQ(compact(json), "{\"a\":[1,2,3],\"b\":{\"c\":true}}\n");

    EXPECT_TRUE(json.into_element("b"));
    EXPECT_TRUE(json.find_element("c"));
    EXPECT_FALSE(json.find_element(nullptr));
}

TEST(Json, TextReads) {
    Json json;
    ASSERT_TRUE(
        json.set_document(R"({"null":null,"half":2.5,"two":2.0,"tenth":0.1,"big":1e20,"yes":true,"neg":-3,)"
                          R"("huge":18446744073709551615,"s":"x y","arr":[1,[2],3],"obj":{}})"));
    struct Case {
        const char* name;
        bool ok;
        const char* text;
    };
    // Numbers keep their text form: 2.0 keeps its fraction, 0.1 prints with 17 significant digits,
    // 1e20 prints as 1e+20, and the largest 64-bit unsigned value comes out exactly. null reads as
    // an empty string, while arrays and objects fail and leave the text alone.
    const Case cases[] = {
        {"null", true, ""},
        {"half", true, "2.5"},
        {"two", true, "2.0"},
        {"tenth", true, "0.10000000000000001"},
        {"big", true, "1e+20"},
        {"yes", true, "true"},
        {"neg", true, "-3"},
        {"huge", true, "18446744073709551615"},
        {"s", true, "x y"},
        {"arr", false, "untouched"},
        {"obj", false, "untouched"},
        {"missing", false, "untouched"},
        {nullptr, false, "untouched"},
    };
    for (const Case& c : cases) {
        std::string text = "untouched";
        EXPECT_EQ(json.get_element(c.name, text), c.ok) << (c.name ? c.name : "null");
        EXPECT_EQ(text, c.text);
    }
    std::list<std::string> texts{"before"};
    // List reads append to the existing list and stop at the nested [2], keeping the 1 already
    // added and returning false.
    EXPECT_FALSE(json.get_element("arr", texts));
    EXPECT_EQ(texts, (std::list<std::string>{"before", "1"}));
    EXPECT_FALSE(json.get_element("s", texts));
}

TEST(Json, BufferReadNeedsRoomForTheTerminator) {
    Json json;
    ASSERT_TRUE(json.set_document(R"({"three":"abc","four":"abcd"})"));
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    // Four characters plus the terminator exceed 4 bytes, so the read fails without touching the
    // buffer.
    EXPECT_FALSE(json.get_element("four", buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, 4), "ZZZZ");
    EXPECT_TRUE(json.get_element("three", buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
    EXPECT_FALSE(json.get_element("three", nullptr, 4));
}

TEST(Json, TypedReadsIntoUnsignedShort) {
    Json json;
    ASSERT_TRUE(json.set_document(
        R"({"n":8080,"s":"8080","padded":" 8080x","big":70000,"abc":"abc","null":null,"empty":"","arr":[1]})"));
    struct Case {
        const char* name;
        bool ok;
        unsigned short value;
    };
    // Numeric strings are parsed, and " 8080x" shows that leading blanks and trailing junk are
    // ignored. 70000 does not fit and sets 65535, text that is not a number sets 0, and null,
    // empty, missing or array members fail and leave 7.
    const Case cases[] = {
        {"n", true, 8080},     {"s", true, 8080},     {"padded", true, 8080},
        {"big", false, 65535}, {"abc", false, 0},     {"null", false, 7},
        {"empty", false, 7},   {"missing", false, 7}, {"arr", false, 7},
    };
    for (const Case& c : cases) {
        unsigned short value = 7;
        EXPECT_EQ(json.get_element(c.name, value), c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST(Json, TypedReadsOfOtherTypes) {
    Json json;
    ASSERT_TRUE(json.set_document(
        R"({"t":true,"ts":"true","one":1,"TRUE":"TRUE","half":2.5,"e20":1e20,"A":"A","seven":7})"));
    bool b = false;
    EXPECT_TRUE(json.get_element("t", b));
    EXPECT_TRUE(b);
    b = false;
    EXPECT_TRUE(json.get_element("ts", b));
    EXPECT_TRUE(b);
    // Only true or the string true count; the failed read of TRUE sets false.
    EXPECT_FALSE(json.get_element("one", b));
    EXPECT_FALSE(b);
    b = true;
    EXPECT_FALSE(json.get_element("TRUE", b));
    EXPECT_FALSE(b);

    int i = 0;
    // Whole-number targets drop the fraction, so 2.5 gives 2; 1e20 gives 1, the digits before the
    // exponent in its text form.
    EXPECT_TRUE(json.get_element("half", i));
    EXPECT_EQ(i, 2);
    long long ll = 0;
    EXPECT_TRUE(json.get_element("e20", ll));
    EXPECT_EQ(ll, 1);
    signed char sc = 0;
    // Char targets take the code of the first character: A gives 65, and the number 7 gives 55,
    // the code of '7'.
    EXPECT_TRUE(json.get_element("A", sc));
    EXPECT_EQ(sc, 65);
    unsigned char uc = 0;
    EXPECT_TRUE(json.get_element("seven", uc));
    EXPECT_EQ(uc, 55);
    double d = 0;
    EXPECT_TRUE(json.get_element("half", d));
    EXPECT_EQ(d, 2.5);

    ASSERT_TRUE(json.set_document(R"({"l":["1","x","3"]})"));
    std::list<int> values{9};
    // Unlike text lists, items that fail to parse are skipped, so 1 and 3 are appended after 9 and
    // the call returns false.
    EXPECT_FALSE(json.get_element("l", values));
    EXPECT_EQ(values, (std::list<int>{9, 1, 3}));
}

TEST(Json, TypedWrites) {
    struct Case {
        const char* expected;
        bool (*write)(Json&);
    };
    // The bool argument picks string form when true: 7 becomes "7", 0.5f becomes "0.500000" and a
    // signed char becomes the character A. Numeric form writes 65 and widens 0.1f to
    // 0.10000000149011612. Strings are escaped, with quotes backslashed and the non-ASCII bytes
    // and the newline written as escapes.
    const Case cases[] = {
        {"{\"n\":7}\n", [](Json& j) { return j.add_element("n", 7, false); }},
        {"{\"n\":\"7\"}\n", [](Json& j) { return j.set_element("n", 7, true); }},
        {"{\"n\":\"0.500000\"}\n", [](Json& j) { return j.add_element("n", 0.5f, true); }},
        {"{\"n\":0.10000000149011612}\n", [](Json& j) { return j.add_element("n", 0.1f, false); }},
        {"{\"n\":\"A\"}\n", [](Json& j) { return j.add_element("n", static_cast<signed char>(65), true); }},
        {"{\"n\":65}\n", [](Json& j) { return j.add_element("n", static_cast<signed char>(65), false); }},
        {"{\"n\":false}\n", [](Json& j) { return j.set_element("n", false, false); }},
        {"{\"n\":18446744073709551615}\n",
         [](Json& j) { return j.add_element("n", 18446744073709551615ULL, false); }},
        {"{\"n\":-9}\n", [](Json& j) { return j.add_element("n", -9LL, false); }},
        {"{\"n\":\"a\\\"b\"}\n", [](Json& j) { return j.set_element("n", std::string("a\"b")); }},
        {"{\"n\":\"\\u00e9\\n\"}\n", [](Json& j) { return j.add_element("n", "\xC3\xA9\n"); }},
    };
    for (const Case& c : cases) {
        Json json;
        EXPECT_TRUE(c.write(json));
        EXPECT_EQ(compact(json), c.expected);
    }
    Json json;
    // A null name or a null string fails and leaves the document null.
    EXPECT_FALSE(json.add_element(nullptr, 1, false));
    EXPECT_FALSE(json.add_element("n", static_cast<const char*>(nullptr)));
    EXPECT_EQ(compact(json), "null\n");
}

TEST(Json, ListWrites) {
    struct Case {
        const char* start;
        const char* expected;
        bool result;
        bool (*write)(Json&);
    };
    // A non-empty int list appends when added and replaces when set. An empty int list empties an
    // existing array in numeric form, and for a new member gives [] in numeric form and null in
    // string form. An empty string list leaves an array unchanged and gives null for a new member.
    // Lists fail on a string member, and add_array resets an existing array.
    const Case cases[] = {
        {R"({"a":[1,2]})", "{\"a\":[]}\n", true,
         [](Json& j) { return j.add_element("a", std::list<int>{}, false); }},
        {R"({"a":[1,2]})", "{\"a\":[1,2,3]}\n", true,
         [](Json& j) { return j.add_element("a", std::list<int>{3}, false); }},
        {R"({"a":[1,2]})", "{\"a\":[3]}\n", true,
         [](Json& j) { return j.set_element("a", std::list<int>{3}, false); }},
        {R"({"a":[1,2]})", "{\"a\":[1,2]}\n", true,
         [](Json& j) { return j.add_element("a", std::list<std::string>{}); }},
        {R"({"a":[1,2]})", "{\"a\":[\"x\"]}\n", true,
         [](Json& j) { return j.set_element("a", std::list<std::string>{"x"}); }},
        {"{}", "{\"a\":null}\n", true, [](Json& j) { return j.add_element("a", std::list<std::string>{}); }},
        {"{}", "{\"a\":[]}\n", true, [](Json& j) { return j.add_element("a", std::list<int>{}, false); }},
        {"{}", "{\"a\":null}\n", true, [](Json& j) { return j.add_element("a", std::list<int>{}, true); }},
        {"{}", "{\"a\":[\"true\",\"false\"]}\n", true,
         [](Json& j) {
             return j.add_element("a", std::list<bool>{true, false}, true);
         }},
        {R"({"a":"s"})", "{\"a\":\"s\"}\n", false,
         [](Json& j) { return j.add_element("a", std::list<int>{1}, false); }},
        {R"({"a":"s"})", "{\"a\":\"s\"}\n", false, [](Json& j) { return j.add_array("a"); }},
        {R"({"a":[1]})", "{\"a\":[]}\n", true, [](Json& j) { return j.add_array("a"); }},
        {R"({"a":{"b":1}})", "{\"a\":{}}\n", false,
         [](Json& j) { return j.set_element("a", std::list<std::string>{"x"}); }},
    };
    for (const Case& c : cases) {
        Json json;
        ASSERT_TRUE(json.set_document(c.start));
        EXPECT_EQ(c.write(json), c.result) << c.start << " -> " << c.expected;
        EXPECT_EQ(compact(json), c.expected);
    }
}

TEST(Json, IndexWritesAndRemoval) {
    Json json;
    // On a null root, index 0 turns the root into a one-item array.
    EXPECT_TRUE(json.add_element(0UL));
    EXPECT_EQ(compact(json), "[null]\n");

    ASSERT_TRUE(json.set_document(R"(["x"])"));
    // An index may be at most the current size: 2 fails on one item, 1 appends null, and 0 keeps
    // the existing "x".
    EXPECT_FALSE(json.add_element(2UL));
    EXPECT_TRUE(json.add_element(1UL));
    EXPECT_TRUE(json.add_element(0UL));
    EXPECT_EQ(compact(json), "[\"x\",null]\n");

    ASSERT_TRUE(json.set_document("[1,2,3]"));
    EXPECT_FALSE(json.remove_element(3UL));
    EXPECT_TRUE(json.remove_element(0UL));
    EXPECT_EQ(compact(json), "[2,3]\n");

    ASSERT_TRUE(json.set_document(R"({"a":1,"b":2})"));
    // Index operations fail on an object.
    EXPECT_FALSE(json.add_element(0UL));
    EXPECT_FALSE(json.remove_element(0UL));
    EXPECT_TRUE(json.remove_element("a"));
    EXPECT_FALSE(json.remove_element("a"));
    EXPECT_TRUE(json.add_element("b"));  // an existing member keeps its value
    EXPECT_TRUE(json.add_element("c"));
    EXPECT_EQ(compact(json), "{\"b\":2,\"c\":null}\n");
}

TEST(Json, SubDocuments) {
    Json json;
    ASSERT_TRUE(json.set_document(R"({"a":1,"b":{"c":true}})"));
    // Broken text, 1001 levels of nesting and a null name are each refused, leaving the document
    // unchanged.
    EXPECT_FALSE(json.set_sub_document("b", "[1,"));
    EXPECT_FALSE(json.set_sub_document("b", nested_arrays(1001).c_str()));
    EXPECT_FALSE(json.set_sub_document(nullptr, "[1]"));
    EXPECT_EQ(compact(json), "{\"a\":1,\"b\":{\"c\":true}}\n");

    EXPECT_TRUE(json.set_sub_document("b", "[1,2]"));
    std::string text;
    EXPECT_TRUE(json.get_sub_document("b", text, false));
    EXPECT_EQ(text, "[1,2]\n");
    EXPECT_TRUE(json.get_sub_document("b", text, true));
    // The styled form puts spaces inside a short array of numbers.
    EXPECT_EQ(text, "[ 1, 2 ]\n");
    EXPECT_FALSE(json.get_sub_document("zz", text, false));

    ASSERT_TRUE(json.into_element("b"));
    // By index, 0 replaces the first item, 2 equals the size and appends, and 4 is then past the
    // end.
    EXPECT_TRUE(json.set_sub_document(0UL, "{\"x\":1}"));
    EXPECT_TRUE(json.set_sub_document(2UL, "\"end\""));
    EXPECT_FALSE(json.set_sub_document(4UL, "0"));
    EXPECT_TRUE(json.get_sub_document(0UL, text, false));
    EXPECT_EQ(text, "{\"x\":1}\n");
    EXPECT_TRUE(json.into_element("a") == false);
    EXPECT_TRUE(json.outof_element());
    EXPECT_EQ(compact(json), "{\"a\":1,\"b\":[{\"x\":1},2,\"end\"]}\n");

    ASSERT_TRUE(json.into_element("a"));
    EXPECT_FALSE(json.set_sub_document("k", "1"));  // a number holds no members
    EXPECT_FALSE(json.set_sub_document(0UL, "1"));
}

TEST(Json, Parsing) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Line and block comments and text after the value are accepted, but extra bytes before the
    // brace are not; 1000 levels parse, while 1001 levels fail, as does a long run left unclosed.
    const Case cases[] = {
        {"// settings\n{\"a\":1}", true},
        {"/* block */ {\"a\": /* inner */ 1}", true},
        {"{\"a\":1} x", true},
        {"\xEF\xBB\xBF{\"a\":1}", false},
        {"5", true},
        {"{}", true},
        {"{\"a\":}", false},
        {"", false},
        {nested_arrays(1000), true},
        {nested_arrays(1001), false},
        {std::string(5000, '['), false},
    };
    for (const Case& c : cases) {
        Json json;
        EXPECT_EQ(json.set_document(c.text.c_str()), c.ok) << c.text.substr(0, 40);
        // After each parse, successful or not, there is no outer level to step out to.
        EXPECT_FALSE(json.outof_element());
    }
    Json json;
    EXPECT_FALSE(json.set_document(nullptr));
    // With a duplicate key the last value wins, and members print in name order.
    ASSERT_TRUE(json.set_document(R"({"b":1,"a":2,"b":3})"));
    EXPECT_EQ(compact(json), "{\"a\":2,\"b\":3}\n");
}

TEST(Json, StyledOutput) {
    Json json;
    ASSERT_TRUE(json.set_document(R"({"b":[1,2,3],"a":{"x":"y","e":{},"l":[]},"n":null,"r":2.0})"));
    std::string text;
    EXPECT_TRUE(json.get_document(text, true));
    // Styled output indents three spaces per level, sorts members, puts " : " between name and
    // value, keeps a short array of numbers on one line and writes empty containers as {} and [].
    EXPECT_EQ(text,
              "{\n"
              "   \"a\" : {\n"
              "      \"e\" : {},\n"
              "      \"l\" : [],\n"
              "      \"x\" : \"y\"\n"
              "   },\n"
              "   \"b\" : [ 1, 2, 3 ],\n"
              "   \"n\" : null,\n"
              "   \"r\" : 2.0\n"
              "}\n");
}

// Gives each test its own TempDir for the files it saves.
class JsonFiles : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(JsonFiles, SaveAndLoad) {
    Json json;
    ASSERT_TRUE(json.set_document(R"({"a":1})"));
    const std::string path = dir.file("config.json");
    // true selects the styled form, as the expected text shows.
    EXPECT_TRUE(json.save(path.c_str(), true));
    EXPECT_EQ(read_file(path), "{\n   \"a\" : 1\n}\n");

    Json loaded;
    ASSERT_TRUE(loaded.load(path.c_str()));
    unsigned short port = 0;
    EXPECT_TRUE(loaded.get_element("a", port));
    EXPECT_EQ(port, 1);

    // A file that cannot be opened leaves the document as it was.
    ASSERT_TRUE(loaded.into_element("a"));
    EXPECT_FALSE(loaded.load(dir.file("missing.json").c_str()));
    // The cursor is still inside a after the failed load, so stepping out succeeds.
    EXPECT_TRUE(loaded.outof_element());
    EXPECT_FALSE(loaded.load(nullptr));

    ASSERT_TRUE(json.set_document(R"({"sub":{"k":[true]}})"));
    const std::string sub = dir.file("sub.json");
    // A member saved by name is written in compact form; a missing name, or an index on an object,
    // fails.
    EXPECT_TRUE(json.save_sub_document("sub", sub.c_str(), false));
    EXPECT_EQ(read_file(sub), "{\"k\":[true]}\n");
    EXPECT_FALSE(json.save_sub_document("none", sub.c_str(), false));
    EXPECT_FALSE(json.save_sub_document(0UL, sub.c_str(), false));
}

TEST_F(JsonFiles, SaveReportsOpenWriteAndCloseFailures) {
    Json json;
    ASSERT_TRUE(json.set_document(R"({"a":1})"));
    // Saving fails for a missing folder, for a parent path that is a regular file, for a device
    // that refuses the write, and for a null path.
    EXPECT_FALSE(json.save(dir.file("no/such/folder.json").c_str(), false));
    const std::string plain = dir.file("plain");
    ASSERT_TRUE(json.save(plain.c_str(), false));
    EXPECT_FALSE(json.save((plain + "/inside.json").c_str(), false));
    // The device accepts the open but refuses every write.
    EXPECT_FALSE(json.save("/dev/full", false));
    EXPECT_FALSE(json.save_sub_document("a", "/dev/full", false));
    EXPECT_FALSE(json.save(nullptr, false));
}

}  // namespace
