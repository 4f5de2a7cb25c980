/*
 * Holds a named parameter's list of string values, with default_value_ standing in whenever the
 * list would be empty.
 */
#include "parameters.h"

#include "string/splitter.h"

Parameters::Parameters(const std::string& name) : name_(name) {}

void Parameters::set_value(const std::string& text) {
    // Splits the text on '|' into values_.
    Pivrel::pivrel_split_piece(text, "|", true, true, values_);
    // If splitting leaves values_ empty, the default is stored, so the list is never left empty
    // here.
    add_default_when_empty();
}

// Unlike the other setters, this one stores the text even when it is empty and adds no default.
void Parameters::add_value(const std::string& text) { values_.push_back(text); }

void Parameters::add_value(std::list<std::string>& values) {
    // splice moves the nodes, leaving the caller's list empty.
    values_.splice(values_.end(), values);
    add_default_when_empty();
}

const std::string& Parameters::get_first_value() const {
    return values_.empty() ? default_value_ : values_.front();
}

void Parameters::add_default_when_empty() {
    if (values_.empty()) {
        values_.push_back(default_value_);
    }
}
