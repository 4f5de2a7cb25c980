#ifndef PIVREL_CONFIG_INI_H
#define PIVREL_CONFIG_INI_H

#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "string/string.h"
#include "utility/uncopy.h"

namespace Pivrel {

// An INI file of "[section]" headers and "key = value" lines. Keys before the
// first header belong to the unnamed section "". The first occurrence of a
// key wins. When loaded writable, values can be set and saved back; the
// saved file keeps sections and keys in their order, not comments.
class Ini : private Uncopy {
public:
    Ini();

    // A missing file gives an empty INI: true when writable, false otherwise.
    // A blank comment character means ';'.
    bool load(const std::string& path, char comment, bool writable, bool spaced);
    void clear();

    bool get_value(const std::string& section, const std::string& key, std::string& value) const;
    // Copies the text with its terminator; false when it does not fit.
    bool get_value(const std::string& section, const std::string& key, char* buffer,
                   unsigned long size) const;
    template <typename T>
    bool get_value(const std::string& section, const std::string& key, T& value) const {
        std::string text;
        return get_value(section, key, text) && pivrel_string_to_type(text, value);
    }

    // Refused when not writable, for an empty key, and for text the file
    // could not give back: line breaks or the comment character anywhere,
    // "=" in a key, a key that would read as a section header.
    bool set_value(const std::string& section, const std::string& key, const std::string& value);
    bool set_value(const std::string& section, const std::string& key, const char* value);

    // Writes the file back when a value was set since the last load or save.
    bool save();
    // Writes the image to path; on any failure the previous file is put back
    // and false returned.
    bool save(const std::string& path);

private:
    struct KEY_NODE {
        std::string key;
        std::string value;
        bool operator==(const std::string& name) const { return key == name; }
    };
    struct APP_NODE {
        std::string name;
        std::list<KEY_NODE> keys;
        bool operator==(const std::string& other) const { return name == other; }
    };

    APP_NODE& add_app_node(const std::string& name);
    void add_key_node(const std::string& section, const std::string& key, const std::string& value);
    bool accepts(const std::string& section, const std::string& key, const std::string& value) const;
    bool write_image(FILE* file) const;
    void read_line(std::string line, std::string& section);

    static const char* const s_app_head_format[2];
    static const char* const s_app_tail_format[2];
    static const char* const s_key_equal_format[2];

    std::string m_path;  // UTF-8, converted at each file-system call
    char m_comment;
    bool m_writable;
    bool m_spaced;
    bool m_dirty;
    std::map<std::pair<std::string, std::string>, std::string> m_values;
    std::list<APP_NODE> m_sections;
};

}  // namespace Pivrel

#endif
