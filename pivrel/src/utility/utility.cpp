/*
 * Thin wrappers over getpid, pthread_self, getenv and setenv, plus list forms that split a
 * variable on ":" through pivrel_split_piece and join a list with pivrel_piece_together.
 */
#include "utility/utility.h"

#include <cstdlib>

#include "string/splitter.h"

namespace Pivrel {

pid_t get_pid() { return getpid(); }

pthread_t get_tid() { return pthread_self(); }

bool get_env(const char* name, std::string& value) {
    value.clear();
    if (name == NULL) {
        return false;
    }
    const char* text = std::getenv(name);
    if (text == NULL) {
        return false;
    }
    value = text;
    return true;
}

bool set_env(const char* name, const std::string& value, bool overwrite) {
    if (name == NULL) {
        return false;
    }
    return setenv(name, value.c_str(), overwrite ? 1 : 0) == 0;
}

bool get_env(const char* name, std::list<std::string>& values) {
    values.clear();
    std::string text;
    if (!get_env(name, text)) {
        return false;
    }
    pivrel_split_piece(text, ":", true, true, values);
    return true;
}

bool set_env(const char* name, const std::list<std::string>& values, bool overwrite) {
    std::string text;
    // An empty list joins to "", so the variable is set to an empty value rather than removed.
    pivrel_piece_together(values.begin(), values.end(), std::string(":"), text);
    return set_env(name, text, overwrite);
}

}  // namespace Pivrel
