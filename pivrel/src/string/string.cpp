/*
 * Provides bounded formatting, in-place trimming, case-insensitive comparison and conversions
 * between text and numbers on top of the C library. Integers are read by strtoll and checked
 * against the target type's range, while char and floating types are read by sscanf into a local
 * that is copied out only on success. Numbers are written through a print helper that reports a
 * cut text as a failure, and each std::string form formats into a 64-byte stack buffer through its
 * buffer form.
 */
#include "string/string.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Pivrel {

unsigned long pivrel_vsnprintf(char* buffer, unsigned long size, const char* format, va_list args) {
    if (buffer == nullptr || size == 0 || format == nullptr) {
        return 0;
    }
    int n = vsnprintf(buffer, size, format, args);
    // vsnprintf returns the length the whole text would need, so a value of at least size means
    // the text was cut: for size 8 and "hello world" it returns 11, the buffer holds "hello w" and
    // 7 is returned.
    if (n >= 0 && static_cast<unsigned long>(n) < size) {
        return static_cast<unsigned long>(n);
    }
    // A negative result also ends up here, so the last byte is set to the terminator and size - 1
    // is returned.
    buffer[size - 1] = '\0';
    return size - 1;
}

unsigned long pivrel_snprintf(char* buffer, unsigned long size, const char* format, ...) {
    if (format == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    unsigned long count = pivrel_vsnprintf(buffer, size, format, args);
    va_end(args);
    return count;
}

// ---- trimming ----

namespace {

// A null pointer and "" both mean no set, which keeps a null pointer away from find_first_not_of.
bool empty_set(const char* chars) { return chars == nullptr || chars[0] == '\0'; }

}  // namespace

void pivrel_string_trim_head(std::string& text, const char* chars) {
    if (empty_set(chars)) {
        return;
    }
    // If no character lies outside the set, the whole text is made of set characters, so " \t "
    // trimmed by " \t" becomes empty.
    std::string::size_type first = text.find_first_not_of(chars);
    if (first == std::string::npos) {
        text.clear();
    } else if (first > 0) {
        text.erase(0, first);
    }
}

void pivrel_string_trim_tail(std::string& text, const char* chars) {
    if (empty_set(chars)) {
        return;
    }
    std::string::size_type last = text.find_last_not_of(chars);
    if (last == std::string::npos) {
        text.clear();
    } else {
        // erase(last + 1) drops everything after the last kept character: "ab  " gives last 1 and
        // keeps "ab".
        text.erase(last + 1);
    }
}

void pivrel_string_trim(std::string& text, const char* chars) {
    // The tail is trimmed first so that the head erase, which shifts the rest of the text left,
    // has fewer characters to move.
    pivrel_string_trim_tail(text, chars);
    pivrel_string_trim_head(text, chars);
}

void pivrel_string_simplify(std::string& text, const char* chars, char replacement) {
    if (empty_set(chars)) {
        return;
    }
    pivrel_string_trim(text, chars);
    std::string::size_type out = 0;
    bool in_run = false;
    // The text is compacted in place: each character read writes at most one, so out never passes
    // the read position. With chars " \t" and '_', "a  b\tc" becomes "a_b_c".
    for (char c : text) {
        // strchr finds the set's terminator when asked for '\0', so without the second test an
        // embedded NUL would count as a member of the set.
        if (std::strchr(chars, c) == nullptr || c == '\0') {
            text[out++] = c;
            in_run = false;
        } else if (!in_run) {
            text[out++] = replacement;
            in_run = true;
        }
    }
    text.resize(out);
}

// ---- comparison ----

int pivrel_strcmp_ignore_case(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

int pivrel_strncmp_ignore_case(const char* a, const char* b, int n) {
    if (n <= 0) {
        return 0;
    }
    return strncasecmp(a ? a : "", b ? b : "", static_cast<size_t>(n));
}

// ---- text to number ----

namespace {

// Decimal integer as "%d"-style scans read it, but a number out of the
// type's range fails instead of storing an undefined value.
template <typename T>
bool scan_integer(const char* text, T& value) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno only on failure, so it is cleared first to tell a new ERANGE from an old
    // one.
    errno = 0;
    long long parsed = std::strtoll(text, &end, 10);
    // When there are no digits, end stays at text. Trailing text is accepted, so "12abc" gives 12.
    // A value past long long sets ERANGE, and one past T fails the limits test: "70000" for short
    // gives 70000 > 32767, so the call returns false and value is untouched.
    if (end == text || errno == ERANGE || parsed < std::numeric_limits<T>::min() ||
        parsed > std::numeric_limits<T>::max()) {
        return false;
    }
    value = static_cast<T>(parsed);
    return true;
}

// Stores what `scanned` (an sscanf call into its argument) read; false,
// with the value unchanged, when it stored nothing.
template <typename T, typename Scan>
bool scan(const char* text, T& value, Scan scanned) {
    T parsed{};
    // sscanf returns EOF for empty input and 0 when nothing matched, so <= 0 covers both cases and
    // value keeps what it held.
    if (text == nullptr || scanned(text, &parsed) <= 0) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool pivrel_string_to_char(const char* text, char& value) {
    // "%c" does not skip white space, so " x" gives ' '.
    return scan(text, value, [](const char* t, char* v) { return std::sscanf(t, "%c", v); });
}
bool pivrel_string_to_short(const char* text, short& value) { return scan_integer(text, value); }
bool pivrel_string_to_int(const char* text, int& value) { return scan_integer(text, value); }
bool pivrel_string_to_long(const char* text, long& value) { return scan_integer(text, value); }
bool pivrel_string_to_float(const char* text, float& value) {
    return scan(text, value, [](const char* t, float* v) { return std::sscanf(t, "%f", v); });
}
bool pivrel_string_to_double(const char* text, double& value) {
    return scan(text, value, [](const char* t, double* v) { return std::sscanf(t, "%lf", v); });
}

bool pivrel_string_to_char(const std::string& text, char& value) {
    return pivrel_string_to_char(text.c_str(), value);
}
bool pivrel_string_to_short(const std::string& text, short& value) {
    return pivrel_string_to_short(text.c_str(), value);
}
bool pivrel_string_to_int(const std::string& text, int& value) {
    return pivrel_string_to_int(text.c_str(), value);
}
bool pivrel_string_to_long(const std::string& text, long& value) {
    return pivrel_string_to_long(text.c_str(), value);
}
bool pivrel_string_to_float(const std::string& text, float& value) {
    return pivrel_string_to_float(text.c_str(), value);
}
bool pivrel_string_to_double(const std::string& text, double& value) {
    return pivrel_string_to_double(text.c_str(), value);
}

// ---- number to text ----

namespace {

// Runs `format(buffer, size)` (an snprintf call); true only when the whole
// text fitted. A cut text is still terminated but reported as a failure.
template <typename Format>
bool print(char* buffer, int size, Format format) {
    if (buffer == nullptr || size <= 0) {
        return false;
    }
    int n = format(buffer, static_cast<size_t>(size));
    // snprintf likewise returns the full needed length, so n >= size means the text was cut, and
    // the forced terminator covers a negative result too. An empty output is also reported as a
    // failure.
    if (n < 0 || n >= size) {
        buffer[size - 1] = '\0';
        return false;
    }
    return n > 0;
}

template <typename T>
bool print(T value, std::string& text, bool (*pointer_form)(T, char*, int)) {
    // At most 63 characters fit here: "%f" of 1e300 needs over 300, so that conversion fails and
    // text is left unchanged.
    char buffer[64];
    if (!pointer_form(value, buffer, sizeof buffer)) {
        return false;
    }
    text = buffer;
    return true;
}

}  // namespace

bool pivrel_char_to_string(char value, char* buffer, int size) {
    return print(buffer, size, [value](char* b, size_t n) { return std::snprintf(b, n, "%c", value); });
}
bool pivrel_short_to_string(short value, char* buffer, int size) {
    return print(buffer, size, [value](char* b, size_t n) { return std::snprintf(b, n, "%d", value); });
}
bool pivrel_int_to_string(int value, char* buffer, int size) {
    return print(buffer, size, [value](char* b, size_t n) { return std::snprintf(b, n, "%d", value); });
}
bool pivrel_long_to_string(long value, char* buffer, int size) {
    return print(buffer, size, [value](char* b, size_t n) { return std::snprintf(b, n, "%ld", value); });
}
bool pivrel_float_to_string(float value, char* buffer, int size) {
    return pivrel_double_to_string(static_cast<double>(value), buffer, size);
}
bool pivrel_double_to_string(double value, char* buffer, int size) {
    return print(buffer, size, [value](char* b, size_t n) { return std::snprintf(b, n, "%f", value); });
}

bool pivrel_char_to_string(char value, std::string& text) {
    // Of the overloaded name, only the form taking char* and int matches the pointer parameter, so
    // that is the one passed.
    return print(value, text, pivrel_char_to_string);
}
bool pivrel_short_to_string(short value, std::string& text) {
    return print(value, text, pivrel_short_to_string);
}
bool pivrel_int_to_string(int value, std::string& text) { return print(value, text, pivrel_int_to_string); }
bool pivrel_long_to_string(long value, std::string& text) {
    return print(value, text, pivrel_long_to_string);
}
bool pivrel_float_to_string(float value, std::string& text) {
    return print(value, text, pivrel_float_to_string);
}
bool pivrel_double_to_string(double value, std::string& text) {
    return print(value, text, pivrel_double_to_string);
}

}  // namespace Pivrel
