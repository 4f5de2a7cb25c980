/*
 * Parses an INI file line by line into a map keyed by (section, key) for lookups and, when
 * writable, into an ordered list of section nodes holding key nodes, which is what gets written
 * back. load calls clear and then read_line for each line, carrying the current section between
 * calls. set_value updates both the map and the node list and marks the object dirty. save(path)
 * moves any existing file aside, writes the node list through write_image, and puts the old file
 * back when anything fails.
 */
#include "config/ini.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "filesystem/file.h"

namespace Pivrel {

namespace {

const char* const kBlanks = " \t\v\r\n\f";

// The '\0' test is needed because strchr also finds the terminator of kBlanks, which would make a
// zero byte count as blank.
bool is_blank(char c) { return c != '\0' && std::strchr(kBlanks, c) != nullptr; }

bool write_text(FILE* file, const std::string& text) { return file_write(file, text.data(), text.size()); }

}  // namespace

const char* const Ini::s_app_head_format[2] = {"[", "[ "};
const char* const Ini::s_app_tail_format[2] = {"]", " ]"};
const char* const Ini::s_key_equal_format[2] = {"=", " = "};

Ini::Ini() : m_comment(';'), m_writable(false), m_spaced(false), m_dirty(false) {}

void Ini::clear() {
    m_path.clear();
    m_comment = ';';
    m_writable = false;
    m_spaced = false;
    m_dirty = false;
    m_values.clear();
    m_sections.clear();
}

bool Ini::load(const std::string& path, char comment, bool writable, bool spaced) {
    clear();
    m_path = path;
    // A blank comment character would cut every line at its first space or tab, so it falls back
    // to ';'.
    m_comment = is_blank(comment) ? ';' : comment;
    m_writable = writable;
    m_spaced = spaced;
    FILE* file = file_open_for_read(path.c_str());
    // A missing file is not an error for a writable INI: it starts empty and a later save creates
    // the file.
    if (file == nullptr)
        return writable;
    std::string section;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    // getline grows one buffer across calls and keeps the line break, which read_line trims away;
    // the buffer is freed once after the loop.
    while ((length = getline(&line, &capacity, file)) >= 0) {
        read_line(std::string(line, static_cast<std::size_t>(length)), section);
    }
    std::free(line);
    file_close(file);
    return true;
}

void Ini::read_line(std::string line, std::string& section) {
    // The first comment character anywhere ends the line, even inside a value, so "a = x;y" reads
    // as key a with value x.
    const std::size_t comment = line.find(m_comment);
    if (comment != std::string::npos)
        line.erase(comment);
    // Trimmed after the comment is cut, so "[net] ; note" names "net".
    pivrel_string_trim(line, kBlanks);
    if (line.empty())
        return;
    if (line[0] == '[') {
        // An unclosed header still names a section: "[net" gives "net", and "[" alone gives the
        // unnamed section "".
        const bool closed = line.size() > 1 && line.back() == ']';
        section = line.substr(1, closed ? line.size() - 2 : std::string::npos);
        pivrel_string_trim(section, kBlanks);
        add_app_node(section);
        return;
    }
    const std::size_t equal = line.find('=');
    std::string key = line.substr(0, equal);
    std::string value = equal == std::string::npos ? std::string() : line.substr(equal + 1);
    pivrel_string_trim(key, kBlanks);
    pivrel_string_trim(value, kBlanks);
    if (key.empty())
        return;
    // emplace leaves an existing pair untouched, so a repeated key keeps its first value and is
    // not added to the node list either; a read-only INI keeps only the map.
    if (!m_values.emplace(std::make_pair(section, key), value).second || !m_writable)
        return;
    add_app_node(section);
    add_key_node(section, key, value);
}

bool Ini::get_value(const std::string& section, const std::string& key, std::string& value) const {
    if (key.empty())
        return false;
    const auto found = m_values.find(std::make_pair(section, key));
    if (found == m_values.end())
        return false;
    value = found->second;
    return true;
}

bool Ini::get_value(const std::string& section, const std::string& key, char* buffer,
                    unsigned long size) const {
    std::string text;
    // size must leave room for the terminator: with size 4, "abc" fits and "abcd" is refused.
    // strncpy then zero-fills the rest of the buffer.
    if (buffer == nullptr || !get_value(section, key, text) || text.size() >= size)
        return false;
    std::strncpy(buffer, text.c_str(), size);
    return true;
}

bool Ini::accepts(const std::string& section, const std::string& key, const std::string& value) const {
    // Any of these would split the saved line or cut it short on the next load.
    const std::string line_breakers = std::string("\r\n") + m_comment;
    for (const std::string* text : {&section, &key, &value}) {
        if (text->find_first_of(line_breakers) != std::string::npos)
            return false;
    }
    const std::size_t first = key.find_first_not_of(kBlanks);
    // A blank-only key is refused, as is one whose first non-blank character would start a header
    // line; "=" inside a value is accepted because read_line splits at the first "=".
    return first != std::string::npos && key[first] != '[' && key.find('=') == std::string::npos;
}

bool Ini::set_value(const std::string& section, const std::string& key, const std::string& value) {
    if (!m_writable || !accepts(section, key, value))
        return false;
    APP_NODE& node = add_app_node(section);
    bool found = false;
    for (KEY_NODE& key_node : node.keys) {
        if (key_node == key) {
            key_node.value = value;
            found = true;
            break;
        }
    }
    if (!found)
        node.keys.push_back(KEY_NODE{key, value});
    // The map is updated too, so get_value returns the new value before any save.
    m_values[std::make_pair(section, key)] = value;
    m_dirty = true;
    return true;
}

bool Ini::set_value(const std::string& section, const std::string& key, const char* value) {
    return value != nullptr && set_value(section, key, std::string(value));
}

Ini::APP_NODE& Ini::add_app_node(const std::string& name) {
    for (APP_NODE& node : m_sections) {
        if (node == name)
            return node;
    }
    // The unnamed section has no header line, so it must stay first.
    if (name.empty()) {
        m_sections.push_front(APP_NODE{name, {}});
        return m_sections.front();
    }
    m_sections.push_back(APP_NODE{name, {}});
    return m_sections.back();
}

void Ini::add_key_node(const std::string& section, const std::string& key, const std::string& value) {
    for (APP_NODE& node : m_sections) {
        // Nothing is added when the section has no node; read_line creates the node just before
        // calling this.
        if (!(node == section))
            continue;
        for (const KEY_NODE& key_node : node.keys) {
            if (key_node == key)
                return;
        }
        node.keys.push_back(KEY_NODE{key, value});
        return;
    }
}

bool Ini::save() {
    if (!m_writable)
        return false;
    // Nothing changed counts as success, so an unchanged file is not rewritten.
    if (!m_dirty)
        return true;
    if (!save(m_path))
        return false;
    // save(path) leaves m_dirty alone, so only this save clears it.
    m_dirty = false;
    return true;
}

bool Ini::write_image(FILE* file) const {
    // Index 1 picks the spaced forms, giving "[ net ]" and "key = value"; index 0 gives "[net]"
    // and "key=value".
    const int form = m_spaced ? 1 : 0;
    for (const APP_NODE& node : m_sections) {
        if (!node.name.empty() &&
            !write_text(file, s_app_head_format[form] + node.name + s_app_tail_format[form] + "\n")) {
            return false;
        }
        for (const KEY_NODE& key_node : node.keys) {
            if (!write_text(file, key_node.key + s_key_equal_format[form] + key_node.value + "\n")) {
                return false;
            }
        }
    }
    return true;
}

bool Ini::save(const std::string& path) {
    if (!m_writable)
        return false;
    // The existing file is moved to this name while the new one is written; for example, "app.ini"
    // becomes "app.ini_tmp.ini".
    const std::string backup = path + "_tmp.ini";
    const bool had_file = pivrel_access_safe(path.c_str());
    // Never overwrite a file in place that could not be moved aside first.
    if (had_file && !pivrel_rename_safe(path.c_str(), backup.c_str()))
        return false;
    FILE* file = file_open_for_write(path.c_str(), true);
    bool written = file != nullptr && write_image(file);
    if (file != nullptr) {
        // Write errors can show up only at flush or close, so both are checked, and the file is
        // still closed when writing already failed.
        written = std::fflush(file) == 0 && std::ferror(file) == 0 && written;
        written = std::fclose(file) == 0 && written;
    }
    if (!written) {
        // A partly written file is removed before the backup is renamed back over its path.
        if (file != nullptr)
            pivrel_unlink_safe(path.c_str());
        if (had_file)
            pivrel_rename_safe(backup.c_str(), path.c_str());
        return false;
    }
    if (had_file)
        pivrel_unlink_safe(backup.c_str());
    return true;
}

}  // namespace Pivrel
