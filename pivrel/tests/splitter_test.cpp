/*
 * Tests StringSplitter and pivrel_split_piece against tables of text, trim characters and
 * separators, checking the pieces in order. pop_all drains a splitter through has_element and
 * operator>>, after which eof, count_bound and pop_element are checked. rewind must let extraction
 * start again from the first piece. pivrel_split_piece must append to a container that already
 * holds items, optionally trimming spaces and skipping empty pieces.
 */
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "string/splitter.h"

namespace {

using Pieces = std::vector<std::string>;
using Pivrel::StringSplitter;

const char* const kSpace = " \t\v\r\n\f";

// Every extracted piece is appended, including empty ones, so separators at either end show up as
// "" entries.
Pieces pop_all(StringSplitter& splitter) {
    Pieces pieces;
    while (splitter.has_element()) {
        std::string piece;
        splitter >> piece;
        pieces.push_back(piece);
    }
    return pieces;
}

TEST(StringSplitter, PiecesIncludingEmptyOnes) {
    struct Case {
        std::string text;
        std::string trim;
        std::string separators;
        Pieces pieces;
    };
    const Case cases[] = {
        {"a|b|c", "", "|", {"a", "b", "c"}},
        {"a||b", "", "|", {"a", "", "b"}},
        {"|a", "", "|", {"", "a"}},
        {"a|", "", "|", {"a", ""}},
        {" a | b ", kSpace, "|", {"a", "b"}},
        {" a | b ", "", "|", {" a ", " b "}},
        {"  whole text ", kSpace, ",", {"whole text"}},
        {"a?b&c", "", "?&", {"a", "b", "c"}},
        {"", "", "|", {}},
        {"abc", "", "", {"abc"}},
    };
    for (const Case& c : cases) {
        StringSplitter splitter(c.text, c.trim, c.separators);
        // count_bound matches the number of pieces, so "a||b" gives 3. Empty text gives 1 even
        // though it yields no piece.
        EXPECT_EQ(splitter.count_bound(), c.pieces.empty() ? 1u : c.pieces.size()) << c.text;
        // Before any extraction, eof is set only for empty text.
        EXPECT_EQ(splitter.eof(), c.text.empty());
        EXPECT_EQ(pop_all(splitter), c.pieces) << '"' << c.text << '"';
        EXPECT_TRUE(splitter.eof());
        // A drained splitter hands out an empty string.
        EXPECT_EQ(splitter.pop_element(), "");
    }
}

TEST(StringSplitter, RewindStartsOver) {
    StringSplitter splitter("x,y", "", ",");
    EXPECT_EQ(pop_all(splitter), (Pieces{"x", "y"}));
    std::string first;
    // rewind returns the splitter itself, so the extraction can be chained onto it.
    splitter.rewind() >> first;
    EXPECT_EQ(first, "x");
    EXPECT_TRUE(splitter.has_element());
}

TEST(SplitPiece, TrimAndSkipOptionsAppendToTheContainer) {
    struct Case {
        bool trim_space;
        bool skip_empty;
        std::list<std::string> pieces;
    };
    const Case cases[] = {
        {true, true, {"old", "x", "y"}},
        {true, false, {"old", "x", "", "y", ""}},
        {false, true, {"old", "x", " ", "y"}},
    };
    for (const Case& c : cases) {
        std::list<std::string> pieces{"old"};
        // "x, ,y," splits into x, " ", y and an empty piece. Trimming turns " " into "", skipping
        // drops the empty pieces, and the results follow the existing "old".
        Pivrel::pivrel_split_piece("x, ,y,", ",", c.trim_space, c.skip_empty, pieces);
        EXPECT_EQ(pieces, c.pieces);
    }
    std::list<std::string> none;
    Pivrel::pivrel_split_piece("", ",", true, false, none);
    EXPECT_TRUE(none.empty());
    // Both slash kinds separate here, and the empty piece after the trailing backslash is skipped.
    Pivrel::pivrel_split_piece("C:\\dir/sub\\", "\\/", false, true, none);
    EXPECT_EQ(none, (std::list<std::string>{"C:", "dir", "sub"}));
}

}  // namespace
