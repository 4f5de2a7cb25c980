#ifndef WEBNET_MANAGER_PARAMETERS_H
#define WEBNET_MANAGER_PARAMETERS_H

// One declared parameter of an HTTP command and the values it was given.

#include <cstddef>
#include <list>
#include <string>

#include "string/string.h"

class Parameters {
public:
    explicit Parameters(const std::string& name);

    // Splits the text at "|", trims each piece of white space and appends
    // the non-empty ones; the default value when there are still none.
    void set_value(const std::string& text);
    // Appends the text as one value, unsplit.
    void add_value(const std::string& text);
    // Moves the values to the end, then the default value when there are
    // still none.
    void add_value(std::list<std::string>& values);

    // The first value, or the default value when there is none.
    const std::string& get_first_value() const;
    // The first value converted; false when there is none or it does not convert.
    template <typename T>
    bool get_first_value(T& value) const {
        return !values_.empty() && Pivrel::pivrel_string_to_type(values_.front(), value);
    }
    const std::list<std::string>& get_all_values() const { return values_; }
    const std::string& get_name() const { return name_; }
    bool empty() const { return values_.empty(); }
    size_t size() const { return values_.size(); }
    void clear() { values_.clear(); }

private:
    void add_default_when_empty();

    std::string name_;
    std::string default_value_;
    std::list<std::string> values_;
};

#endif
