#ifndef PIVREL_UTILITY_UTILITY_H
#define PIVREL_UTILITY_UTILITY_H

#include <pthread.h>
#include <unistd.h>

#include <list>
#include <string>

namespace Pivrel {

pid_t get_pid();
pthread_t get_tid();

// value is emptied first; false for a null name or an unset variable.
bool get_env(const char* name, std::string& value);
// An existing variable is kept, with true, when overwrite is false.
bool set_env(const char* name, const std::string& value, bool overwrite);
// A ":"-separated list; blanks around pieces are trimmed and empty pieces skipped.
bool get_env(const char* name, std::list<std::string>& values);
bool set_env(const char* name, const std::list<std::string>& values, bool overwrite);

// Appends [first, last) to text, separator before every element but the first.
template <typename Iterator>
void pivrel_piece_together(Iterator first, Iterator last, const std::string& separator, std::string& text) {
    for (Iterator it = first; it != last; ++it) {
        if (it != first) {
            text += separator;
        }
        text += *it;
    }
}

}  // namespace Pivrel

#endif
