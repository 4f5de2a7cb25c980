#ifndef PIVREL_STRING_SPLITTER_H
#define PIVREL_STRING_SPLITTER_H

#include <string>

#include "utility/uncopy.h"

namespace Pivrel {

// True for the characters of a separator set.
class is_splitter {
public:
    explicit is_splitter(const std::string& separators) : separators_(separators) {}
    bool operator()(char c) const { return separators_.find(c) != std::string::npos; }

private:
    std::string separators_;
};

// Hands out the pieces of a text between separator characters, each
// trimmed. A text with n separators gives n + 1 pieces, empty ones
// included; an empty text gives none.
class StringSplitter : private Uncopy {
public:
    StringSplitter(const std::string& text, const std::string& trim_chars, const std::string& separators);
    ~StringSplitter() {}

    // The next piece; an empty one, with nothing changed, once finished.
    std::string pop_element();
    StringSplitter& operator>>(std::string& piece);

    bool eof() const { return finished_; }
    bool has_element() const { return !finished_; }
    // The most pieces the text can give.
    unsigned long count_bound() const { return count_bound_; }
    StringSplitter& rewind();

private:
    std::string text_;
    std::string trim_chars_;
    std::string separators_;
    std::string::size_type current_;
    std::string::size_type end_;
    bool finished_;
    unsigned long count_bound_;
};

// Appends every piece of `text` to `pieces` (anything with push_back),
// trimming white space when asked and leaving out empty pieces when asked.
template <typename Container>
void pivrel_split_piece(const std::string& text, const std::string& separators, bool trim_space,
                        bool skip_empty, Container& pieces) {
    StringSplitter splitter(text, trim_space ? " \t\v\r\n\f" : "", separators);
    while (splitter.has_element()) {
        std::string piece = splitter.pop_element();
        if (!skip_empty || !piece.empty()) {
            pieces.push_back(piece);
        }
    }
}

}  // namespace Pivrel

#endif
