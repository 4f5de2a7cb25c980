/*
 * Walks a copy of a text from left to right, cutting it at any separator character and trimming
 * each piece. current_ marks where the next piece starts, and finished_ stops the walk after the
 * last piece until rewind resets both.
 */
#include "string/splitter.h"

#include <algorithm>

#include "string/string.h"

namespace Pivrel {

// The bound is the number of separator characters plus one: "a,b,,c" with "," gives 4.
StringSplitter::StringSplitter(const std::string& text, const std::string& trim_chars,
                               const std::string& separators)
    : text_(text),
      trim_chars_(trim_chars),
      separators_(separators),
      current_(0),
      end_(text_.size()),
      finished_(text_.empty()),
      count_bound_(
          static_cast<unsigned long>(std::count_if(text_.begin(), text_.end(), is_splitter(separators_))) +
          1) {}

std::string StringSplitter::pop_element() {
    if (finished_) {
        return std::string();
    }
    std::string::size_type separator = text_.find_first_of(separators_, current_);
    std::string piece;
    if (separator == std::string::npos) {
        piece = text_.substr(current_);
        current_ = end_;
        finished_ = true;
    } else {
        piece = text_.substr(current_, separator - current_);
        // Stepping past the separator means a separator at the very end still yields one last
        // empty piece: for "a," the next call starts at 2, finds no separator and takes substr(2),
        // which is empty.
        current_ = separator + 1;
    }
    pivrel_string_trim(piece, trim_chars_.c_str());
    return piece;
}

StringSplitter& StringSplitter::operator>>(std::string& piece) {
    piece = pop_element();
    return *this;
}

StringSplitter& StringSplitter::rewind() {
    current_ = 0;
    finished_ = text_.empty();
    return *this;
}

}  // namespace Pivrel
