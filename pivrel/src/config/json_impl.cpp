/*
 * Implements JsonImpl on a jsoncpp tree: root_ holds the document and cursor_ holds a stack of
 * pointers into it, whose top is the value that names and indices address. Parsing a new document
 * resets the stack to the root. Each read or write finds its target through member, element or
 * make_member, which return null instead of touching a value of the wrong kind, so a refused step
 * ends in false. Files are read and written whole, with paths converted from UTF-8 to the locale's
 * encoding.
 */
#include "config/json_impl.h"

#include <cstdio>
#include <cstring>

#include "charset/charset.h"

namespace Pivrel {

namespace {

// Null and every scalar count as SIMPLE.
json_value_t::v_t kind_of(const ::Json::Value& value) {
    if (value.isArray()) {
        return json_value_t::ARRAY;
    }
    return value.isObject() ? json_value_t::OBJECT : json_value_t::SIMPLE;
}

// The text of a value that is neither an array nor an object.
bool element_text(const ::Json::Value& value, std::string& text) {
    if (value.isArray() || value.isObject()) {
        return false;
    }
    // asString gives the text form of strings, numbers and booleans, and an empty string for null.
    text = value.asString();
    return true;
}

bool read_file(const char* path, std::string& content) {
    if (path == nullptr) {
        return false;
    }
    // utf8_to_ansi gives an empty string for input that is not well-formed UTF-8, and fopen fails
    // on an empty path, so such a path is refused.
    FILE* file = std::fopen(utf8_to_ansi(path).c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char chunk[8192];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        content.append(chunk, got);
    }
    // fread returns 0 both at end of file and on error; ferror tells the two apart.
    bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

std::string write(const ::Json::Value& value, bool styled) {
    if (styled) {
        // StyledWriter writes indented lines; FastWriter writes one compact line.
        return ::Json::StyledWriter().write(value);
    }
    return ::Json::FastWriter().write(value);
}

bool write_file(const char* path, const std::string& text) {
    FILE* file = std::fopen(utf8_to_ansi(path).c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // A full disk may only show when the buffer is flushed at close.
    bool closed = std::fclose(file) == 0;
    return written && closed;
}

bool write_found(const ::Json::Value* found, std::string& text, bool styled) {
    // A null target means the name or index addressed nothing in the current value.
    if (found == nullptr) {
        return false;
    }
    text = write(*found, styled);
    return true;
}

}  // namespace

// ---- document ----

bool JsonImpl::load(const char* path) {
    std::string content;
    if (!read_file(path, content)) {
        return false;
    }
    return parse_into_root(content.data(), content.data() + content.size());
}

bool JsonImpl::set_document(const char* text) {
    if (text == nullptr) {
        return false;
    }
    return parse_into_root(text, text + std::strlen(text));
}

bool JsonImpl::parse_into_root(const char* begin, const char* end) {
    // Old objects and arrays are emptied in place; a scalar root is replaced by a fresh null
    // value.
    if (!empty_value(root_)) {
        root_ = ::Json::Value();
    }
    // The cursor points into the old tree, so it must be dropped before that tree is overwritten
    // by the parse.
    cursor_.clear();
    try {
        // The final false tells the reader not to collect comments into the tree.
        return reader_.parse(begin, end, root_, false);
    } catch (const std::exception&) {
        // The reader throws past its nesting limit.
        return false;
    }
}

bool JsonImpl::get_document(std::string& text, bool styled) {
    text = write(root_, styled);
    return true;
}

bool JsonImpl::save(const char* path, bool styled) {
    return path != nullptr && write_file(path, write(root_, styled));
}

// ---- cursor and kinds ----

::Json::Value* JsonImpl::member(const char* name) {
    ::Json::Value& value = current();
    // A null name, or a current value that is not an object, gives null, so find is never called
    // on the wrong kind.
    if (name == nullptr || !value.isObject()) {
        return nullptr;
    }
    // find() is const only; the member belongs to our own mutable tree.
    return const_cast<::Json::Value*>(value.find(name, name + std::strlen(name)));
}

::Json::Value* JsonImpl::element(unsigned long index) {
    ::Json::Value& value = current();
    // The bounds check keeps operator[] from growing the array; for a size of 3, index 3 gives
    // null.
    if (!value.isArray() || index >= value.size()) {
        return nullptr;
    }
    return &value[static_cast<::Json::ArrayIndex>(index)];
}

::Json::Value* JsonImpl::make_member(const char* name) {
    ::Json::Value& value = current();
    // Only null and objects are accepted. operator[] on null turns it into an object, so
    // make_member("a") on a null value leaves {"a": null}.
    if (name == nullptr || !(value.isNull() || value.isObject())) {
        return nullptr;
    }
    return &value[name];
}

bool JsonImpl::into_element(const char* name) {
    ::Json::Value* found = member(name);
    if (found == nullptr) {
        return false;
    }
    // The pointer stays on the stack until outof_element pops it or the next parse clears the
    // stack.
    cursor_.push_back(found);
    return true;
}

bool JsonImpl::into_element(unsigned long index) {
    ::Json::Value* found = element(index);
    if (found == nullptr) {
        return false;
    }
    cursor_.push_back(found);
    return true;
}

bool JsonImpl::outof_element() {
    // Already at the root: there is no level to leave.
    if (cursor_.empty()) {
        return false;
    }
    cursor_.pop_back();
    return true;
}

json_value_t::v_t JsonImpl::get_type() { return kind_of(current()); }

unsigned long JsonImpl::get_size() {
    ::Json::Value& value = current();
    // Objects report 0 too; only arrays have a size here.
    return value.isArray() ? value.size() : 0;
}

bool JsonImpl::find_element(const char* name) { return member(name) != nullptr; }

bool JsonImpl::get_element_type(const char* name, json_value_t::v_t& kind) {
    ::Json::Value* found = member(name);
    if (found == nullptr) {
        return false;
    }
    kind = kind_of(*found);
    return true;
}

// ---- reads ----

bool JsonImpl::get_element(const char* name, std::string& text) {
    ::Json::Value* found = member(name);
    return found != nullptr && element_text(*found, text);
}

bool JsonImpl::get_element(const char* name, char* buffer, unsigned long size) {
    std::string text;
    // size must leave room for the terminator. With size 8, "abc" is copied and the remaining 5
    // bytes are zeroed.
    if (buffer == nullptr || !get_element(name, text) || text.size() >= size) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    std::memset(buffer + text.size(), 0, size - text.size());
    return true;
}

bool JsonImpl::get_element(const char* name, std::list<std::string>& texts) {
    ::Json::Value* found = member(name);
    if (found == nullptr || !found->isArray()) {
        return false;
    }
    // Texts are appended to whatever the list already holds. A non-scalar item stops the loop,
    // with the earlier items already appended.
    for (const ::Json::Value& item : *found) {
        std::string text;
        if (!element_text(item, text)) {
            return false;
        }
        texts.push_back(text);
    }
    return true;
}

// ---- writes ----

bool JsonImpl::empty_value(::Json::Value& value) {
    // clear keeps the kind, so an emptied object stays an object and can still take members.
    if (value.isObject() || value.isArray()) {
        value.clear();
        return true;
    }
    return value.isNull();
}

bool JsonImpl::write_text(const char* name, const char* text) {
    if (text == nullptr) {
        return false;
    }
    ::Json::Value* target = make_member(name);
    if (target == nullptr) {
        return false;
    }
    *target = ::Json::Value(text);
    return true;
}

bool JsonImpl::write_texts(const char* name, const std::list<std::string>& texts, bool empty_first) {
    ::Json::Value* target = make_member(name);
    // For set, an existing string or number cannot be emptied, so the call fails here.
    if (target == nullptr || (empty_first && !empty_value(*target))) {
        return false;
    }
    // An empty list writes nothing: add leaves a new member null, and set leaves an existing array
    // emptied.
    if (texts.empty()) {
        return true;
    }
    // append turns a null target into an array; an object or scalar target is refused here.
    if (!target->isNull() && !target->isArray()) {
        return false;
    }
    for (const std::string& text : texts) {
        target->append(::Json::Value(text));
    }
    return true;
}

bool JsonImpl::add_element(unsigned long index) {
    ::Json::Value& value = current();
    // Valid indices run up to the size: below it the element already exists and nothing changes,
    // and at it a null element is appended. For size 2, index 2 appends and index 3 fails.
    if (!(value.isNull() || value.isArray()) || index > value.size()) {
        return false;
    }
    if (index == value.size()) {
        value.append(::Json::Value());
    }
    return true;
}

bool JsonImpl::add_element(const char* name) { return make_member(name) != nullptr; }

bool JsonImpl::add_array(const char* name) {
    ::Json::Value* target = make_member(name);
    // An existing array is replaced by an empty one and loses its elements.
    if (target == nullptr || !(target->isNull() || target->isArray())) {
        return false;
    }
    *target = ::Json::Value(::Json::arrayValue);
    return true;
}

bool JsonImpl::remove_element(const char* name) {
    // removeMember is reached only once the current value is known to be an object holding the
    // name.
    if (member(name) == nullptr) {
        return false;
    }
    current().removeMember(name);
    return true;
}

bool JsonImpl::remove_element(unsigned long index) {
    if (element(index) == nullptr) {
        return false;
    }
    ::Json::Value removed;
    // removeIndex shifts the later elements down by one and moves the removed value into removed.
    return current().removeIndex(static_cast<::Json::ArrayIndex>(index), &removed);
}

// ---- sub-documents ----

bool JsonImpl::get_sub_document(const char* name, std::string& text, bool styled) {
    return write_found(member(name), text, styled);
}

bool JsonImpl::get_sub_document(unsigned long index, std::string& text, bool styled) {
    return write_found(element(index), text, styled);
}

bool JsonImpl::save_sub_document(const char* name, const char* path, bool styled) {
    std::string text;
    return path != nullptr && get_sub_document(name, text, styled) && write_file(path, text);
}

bool JsonImpl::save_sub_document(unsigned long index, const char* path, bool styled) {
    std::string text;
    return path != nullptr && get_sub_document(index, text, styled) && write_file(path, text);
}

namespace {

bool parse_value(const char* text, ::Json::Value& value) {
    try {
        ::Json::Reader reader;
        return reader.parse(text, text + std::strlen(text), value, false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool JsonImpl::set_sub_document(const char* name, const char* text) {
    ::Json::Value parsed;
    // Parsing comes first, so text that does not parse leaves the tree unchanged.
    if (text == nullptr || !parse_value(text, parsed)) {
        return false;
    }
    ::Json::Value* target = make_member(name);
    if (target == nullptr) {
        return false;
    }
    *target = parsed;
    return true;
}

bool JsonImpl::set_sub_document(unsigned long index, const char* text) {
    ::Json::Value parsed;
    if (text == nullptr || !parse_value(text, parsed)) {
        return false;
    }
    ::Json::Value& value = current();
    // Same index rule as add_element(index): an index equal to the size appends, and a smaller one
    // replaces that element.
    if (!(value.isNull() || value.isArray()) || index > value.size()) {
        return false;
    }
    if (index == value.size()) {
        value.append(parsed);
    } else {
        value[static_cast<::Json::ArrayIndex>(index)] = parsed;
    }
    return true;
}

}  // namespace Pivrel
