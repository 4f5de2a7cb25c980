#ifndef PIVREL_STRING_STRING_H
#define PIVREL_STRING_STRING_H

#include <cstdarg>
#include <ios>
#include <list>
#include <sstream>
#include <string>

namespace Pivrel {

// Bounded formatting: never writes past `size` bytes, always terminates
// within them and returns the length written (at most size - 1); 0 for a
// null buffer or format or a zero size.
unsigned long pivrel_vsnprintf(char* buffer, unsigned long size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
unsigned long pivrel_snprintf(char* buffer, unsigned long size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// In-place trimming of the characters in `chars`; a null or empty set
// leaves the text as it is.
void pivrel_string_trim_head(std::string& text, const char* chars);
void pivrel_string_trim_tail(std::string& text, const char* chars);
void pivrel_string_trim(std::string& text, const char* chars);
// Trims both ends and turns every inner run of `chars` into one `replacement`.
void pivrel_string_simplify(std::string& text, const char* chars, char replacement);

// Case-insensitive comparison; a null text compares as an empty one.
int pivrel_strcmp_ignore_case(const char* a, const char* b);
int pivrel_strncmp_ignore_case(const char* a, const char* b, int n);

// Text to number: leading white space is skipped (except for char, which
// takes the first character) and trailing text ignored. False, with the
// value unchanged, for a null or empty text, no number, or a number the
// type cannot hold.
bool pivrel_string_to_char(const char* text, char& value);
bool pivrel_string_to_char(const std::string& text, char& value);
bool pivrel_string_to_short(const char* text, short& value);
bool pivrel_string_to_short(const std::string& text, short& value);
bool pivrel_string_to_int(const char* text, int& value);
bool pivrel_string_to_int(const std::string& text, int& value);
bool pivrel_string_to_long(const char* text, long& value);
bool pivrel_string_to_long(const std::string& text, long& value);
bool pivrel_string_to_float(const char* text, float& value);
bool pivrel_string_to_float(const std::string& text, float& value);
bool pivrel_string_to_double(const char* text, double& value);
bool pivrel_string_to_double(const std::string& text, double& value);

// Number to text ("%f" for floating point: six decimals). False when the
// text would not fit whole (the buffer form needs room for the terminator,
// the string form has 63 characters); the string is then left unchanged.
bool pivrel_char_to_string(char value, char* buffer, int size);
bool pivrel_char_to_string(char value, std::string& text);
bool pivrel_short_to_string(short value, char* buffer, int size);
bool pivrel_short_to_string(short value, std::string& text);
bool pivrel_int_to_string(int value, char* buffer, int size);
bool pivrel_int_to_string(int value, std::string& text);
bool pivrel_long_to_string(long value, char* buffer, int size);
bool pivrel_long_to_string(long value, std::string& text);
bool pivrel_float_to_string(float value, char* buffer, int size);
bool pivrel_float_to_string(float value, std::string& text);
bool pivrel_double_to_string(double value, char* buffer, int size);
bool pivrel_double_to_string(double value, std::string& text);

// Stream extraction with boolalpha: "true"/"false" for bool, one character
// for the char types, decimal integers. On failure `value` holds what the
// extraction stored (unchanged for blank text, 0 for no value, the type's
// limit for an out-of-range integer).
template <typename T>
bool pivrel_string_to_type(const std::string& text, T& value) {
    try {
        std::istringstream stream(text, std::ios_base::in);
        stream >> std::boolalpha >> value;
        return !stream.fail();
    } catch (...) {
        return false;
    }
}

// Stream insertion with boolalpha and fixed notation (six decimals).
template <typename T>
bool pivrel_type_to_string(T value, std::string& text) {
    try {
        std::ostringstream stream;
        stream.setf(std::ios_base::fixed, std::ios_base::floatfield);
        stream << std::boolalpha << value;
        text = stream.str();
        return true;
    } catch (...) {
        return false;
    }
}

// List forms: append each converted element, skip failures; true only when
// every element converted.
template <typename T>
bool pivrel_string_to_type(const std::list<std::string>& texts, std::list<T>& values) {
    bool all = true;
    for (const std::string& text : texts) {
        T value{};
        if (pivrel_string_to_type(text, value)) {
            values.push_back(value);
        } else {
            all = false;
        }
    }
    return all;
}

template <typename T>
bool pivrel_type_to_string(const std::list<T>& values, std::list<std::string>& texts) {
    bool all = true;
    for (const T& value : values) {
        std::string text;
        if (pivrel_type_to_string(value, text)) {
            texts.push_back(text);
        } else {
            all = false;
        }
    }
    return all;
}

}  // namespace Pivrel

#endif
