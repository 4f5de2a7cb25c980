/*
 * Tests NSDictionaryTools converting between Json::Value and JSON: toJsonString writes compact
 * text, and dictionaryWithJSON accepts an object value, a string holding JSON object text, or a
 * byte buffer. Any other input is refused, and a refused input leaves the output value as it was.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/NSDictionary+Tools.h"

namespace {

// The sample mixes a string with a newline, an integer, an array holding a null, and a nested
// object with non-ASCII text.
Json::Value sample() {
    Json::Value dictionary(Json::objectValue);
    dictionary["name"] = "two words\nand a line";
    dictionary["count"] = 3;
    dictionary["list"].append(true);
    dictionary["list"].append(Json::Value());
    dictionary["nested"]["text"] = "é ü";
    return dictionary;
}

TEST(NSDictionaryTools, TheJsonStringIsCompactAndKeepsTheStringsAsTheyAre) {
    const std::string text = NSDictionaryTools::toJsonString(sample());
    // The keys come out in alphabetical order, not the order they were set; the newline is escaped
    // while é and ü stay as raw UTF-8.
    EXPECT_EQ(text,
              "{\"count\":3,\"list\":[true,null],\"name\":\"two words\\nand a line\","
              "\"nested\":{\"text\":\"é ü\"}}");
    Json::Value back;
    // A string value is parsed as JSON text, so the written text must read back equal to the
    // sample.
    ASSERT_TRUE(NSDictionaryTools::dictionaryWithJSON(Json::Value(text), back));
    EXPECT_EQ(back, sample());
    EXPECT_EQ(NSDictionaryTools::toJsonString(Json::Value(Json::objectValue)), "{}");
}

TEST(NSDictionaryTools, ADictionaryComesFromAnObjectJsonTextOrJsonData) {
    Json::Value dictionary;
    ASSERT_TRUE(NSDictionaryTools::dictionaryWithJSON(sample(), dictionary));
    EXPECT_EQ(dictionary, sample());
    // Whitespace before and after the object is accepted in byte input.
    const std::string data = " {\"a\": [1, 2]}\n";
    ASSERT_TRUE(NSDictionaryTools::dictionaryWithJSON(reinterpret_cast<const uint8_t*>(data.data()),
                                                      data.size(), dictionary));
    EXPECT_EQ(dictionary["a"][1].asInt(), 2);

    // Null, other values, text that is no JSON or no object.
    const Json::Value refused[] = {
        Json::Value(),
        Json::Value(7),
        Json::Value(true),
        Json::Value(Json::arrayValue),
        Json::Value("[1, 2]"),
        Json::Value("\"text\""),
        Json::Value("{\"a\": 1"),
        Json::Value("{\"a\": 1} trailing"),
        Json::Value(""),
    };
    // A fresh output with a "kept" member each round shows that a refusal does not clear or
    // replace the output.
    for (const Json::Value& object : refused) {
        Json::Value untouched(Json::objectValue);
        untouched["kept"] = 1;
        EXPECT_FALSE(NSDictionaryTools::dictionaryWithJSON(object, untouched)) << object.toStyledString();
        EXPECT_EQ(untouched["kept"].asInt(), 1);
    }
    // A null buffer of size zero is refused.
    EXPECT_FALSE(NSDictionaryTools::dictionaryWithJSON(nullptr, 0, dictionary));
}

}  // namespace
