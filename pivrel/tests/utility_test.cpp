/*
 * Tests the environment helpers, which read and write one value or a colon-joined list, and
 * piece_together, which appends joined parts to a string.
 */
#include <cstdlib>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "utility/utility.h"

namespace {

using namespace Pivrel;

const char* const kVariable = "PIVREL_UTILITY_TEST_VARIABLE";

TEST(Environment, GetAndSetSingleValue) {
    unsetenv(kVariable);
    std::string value = "stale";
    // A failed read clears the output instead of leaving the old text.
    EXPECT_FALSE(get_env(kVariable, value));
    EXPECT_EQ("", value);
    EXPECT_FALSE(get_env(nullptr, value));
    EXPECT_FALSE(set_env(nullptr, "x", true));

    EXPECT_TRUE(set_env(kVariable, "first", false));
    // With overwrite false, an existing value stays and the call still reports success.
    EXPECT_TRUE(set_env(kVariable, "second", false));  // kept, still true
    ASSERT_TRUE(get_env(kVariable, value));
    EXPECT_EQ("first", value);
    EXPECT_TRUE(set_env(kVariable, "second", true));
    ASSERT_TRUE(get_env(kVariable, value));
    EXPECT_EQ("second", value);
    // A name containing '=' is refused.
    EXPECT_FALSE(set_env("BAD=NAME", "x", true));
    unsetenv(kVariable);
}

TEST(Environment, ListFormJoinsWithColons) {
    struct Case {
        std::list<std::string> values;
        const char* stored;
    } cases[] = {
        {{"x", "y", "z"}, "x:y:z"},
        {{"only"}, "only"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(set_env(kVariable, c.values, true));
        EXPECT_STREQ(c.stored, std::getenv(kVariable));
    }
    unsetenv(kVariable);
}

TEST(Environment, ListFormSplitsTrimsAndSkipsEmptyPieces) {
    std::list<std::string> values = {"stale"};
    unsetenv(kVariable);
    EXPECT_FALSE(get_env(kVariable, values));
    EXPECT_TRUE(values.empty());

    // Pieces are split at colons, trimmed of spaces and empty ones dropped, so this yields /a, /b
    // and /c.
    setenv(kVariable, "/a: /b::/c", 1);
    ASSERT_TRUE(get_env(kVariable, values));
    EXPECT_EQ((std::list<std::string>{"/a", "/b", "/c"}), values);
    unsetenv(kVariable);
}

TEST(PieceTogether, AppendsWithoutClearing) {
    const std::list<std::string> parts = {"a", "b"};
    std::string text = "pre:";
    // The separator goes only between parts, and text keeps its prefix.
    pivrel_piece_together(parts.cbegin(), parts.cend(), std::string(", "), text);
    EXPECT_EQ("pre:a, b", text);
    EXPECT_GT(get_pid(), 0);
    EXPECT_TRUE(pthread_equal(pthread_self(), get_tid()));
}

}  // namespace
