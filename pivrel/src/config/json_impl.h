/*
 * Declares JsonImpl, which keeps the jsoncpp tree, the reader used for whole documents and the
 * cursor stack, and defines the typed reads and writes as templates. Typed reads fetch a member's
 * text and convert it with pivrel_string_to_type. Typed writes store either a JSON number or
 * boolean built by json_value_of, or the value's text through the same path as string writes.
 */
#ifndef PIVREL_CONFIG_JSON_IMPL_H
#define PIVREL_CONFIG_JSON_IMPL_H

#include <json/json.h>

#include <list>
#include <string>
#include <type_traits>

#include "config/json.h"
#include "string/string.h"

namespace Pivrel {

// The document behind Json. jsoncpp refuses some steps on values of the
// wrong kind with an exception; every such step is checked first here, so
// a refused step returns false instead.
class JsonImpl {
public:
    bool load(const char* path);
    bool set_document(const char* text);
    bool get_document(std::string& text, bool styled);
    bool save(const char* path, bool styled);

    bool into_element(const char* name);
    bool into_element(unsigned long index);
    bool outof_element();
    json_value_t::v_t get_type();
    unsigned long get_size();
    bool find_element(const char* name);
    bool get_element_type(const char* name, json_value_t::v_t& kind);

    bool get_element(const char* name, std::string& text);
    bool get_element(const char* name, char* buffer, unsigned long size);
    bool get_element(const char* name, std::list<std::string>& texts);

    bool add_element(unsigned long index);
    bool add_element(const char* name);
    bool add_array(const char* name);
    // Add and set are the same for a single text: the member is created or replaced.
    bool add_element(const char* name, const char* text) { return write_text(name, text); }
    bool set_element(const char* name, const char* text) { return write_text(name, text); }
    // Add appends the texts to an existing array; set empties it first.
    bool add_element(const char* name, const std::list<std::string>& texts) {
        return write_texts(name, texts, false);
    }
    bool set_element(const char* name, const std::list<std::string>& texts) {
        return write_texts(name, texts, true);
    }
    bool remove_element(const char* name);
    bool remove_element(unsigned long index);

    bool get_sub_document(const char* name, std::string& text, bool styled);
    bool get_sub_document(unsigned long index, std::string& text, bool styled);
    bool save_sub_document(const char* name, const char* path, bool styled);
    bool save_sub_document(unsigned long index, const char* path, bool styled);
    bool set_sub_document(const char* name, const char* text);
    bool set_sub_document(unsigned long index, const char* text);

    template <typename T>
    bool do_get_element(const char* name, T& value) {
        std::string text;
        // Fails when the member is missing or is an object or array, before any conversion is
        // tried.
        return get_element(name, text) && pivrel_string_to_type(text, value);
    }

    template <typename T>
    bool do_get_element(const char* name, std::list<T>& values) {
        std::list<std::string> texts;
        return get_element(name, texts) && pivrel_string_to_type(texts, values);
    }

    // Typed writes behave alike for add and set.
    template <typename T>
    bool do_add_element(const char* name, T value, bool as_text) {
        // Replaces the member with the JSON value, whatever it held before.
        if (!as_text) {
            ::Json::Value* member = make_member(name);
            if (member == nullptr) {
                return false;
            }
            *member = json_value_of(value);
            return true;
        }
        std::string text;
        // Fails when the value cannot be turned into text, leaving the member untouched.
        return pivrel_type_to_string(value, text) && write_text(name, text.c_str());
    }

    template <typename T>
    bool do_set_element(const char* name, T value, bool as_text) {
        return do_add_element(name, value, as_text);
    }

    template <typename T>
    bool do_add_element(const char* name, const std::list<T>& values, bool as_text) {
        return write_values(name, values, as_text, false);
    }

    template <typename T>
    bool do_set_element(const char* name, const std::list<T>& values, bool as_text) {
        return write_values(name, values, as_text, true);
    }

private:
    ::Json::Value& current() { return cursor_.empty() ? root_ : *cursor_.back(); }
    // The named member of the current value, or null when there is none.
    ::Json::Value* member(const char* name);
    // The element at index of the current value, or null when there is none.
    ::Json::Value* element(unsigned long index);
    // The named member, created as null when absent; null when the current
    // value cannot hold members.
    ::Json::Value* make_member(const char* name);
    // Replaces root_ with the text between begin and end and resets the cursor.
    bool parse_into_root(const char* begin, const char* end);

    // Both text writes go through make_member, so they fail when the current value is neither null
    // nor an object.
    bool write_text(const char* name, const char* text);
    bool write_texts(const char* name, const std::list<std::string>& texts, bool empty_first);

    template <typename T>
    bool write_values(const char* name, const std::list<T>& values, bool as_text, bool empty_first) {
        if (as_text) {
            std::list<std::string> texts;
            pivrel_type_to_string(values, texts);
            return write_texts(name, texts, empty_first);
        }
        ::Json::Value* target = make_member(name);
        if (target == nullptr) {
            return false;
        }
        // An empty list leaves an empty array for add and set alike, unless the member holds a
        // scalar or an object.
        if (values.empty()) {
            if (!target->isNull() && !target->isArray()) {
                return false;
            }
            *target = ::Json::Value(::Json::arrayValue);
            return true;
        }
        // Set empties an existing array first; a scalar or object member is refused either way.
        if ((empty_first && !empty_value(*target)) || !(target->isNull() || target->isArray())) {
            return false;
        }
        for (const T& value : values) {
            target->append(json_value_of(value));
        }
        return true;
    }

    template <typename T>
    static ::Json::Value json_value_of(T value) {
        // if constexpr compiles only the matching branch for T, so each listed type reaches
        // exactly one Value constructor.
        if constexpr (std::is_same<T, bool>::value) {
            return ::Json::Value(value);
        } else if constexpr (std::is_floating_point<T>::value) {
            return ::Json::Value(static_cast<double>(value));
        } else if constexpr (std::is_same<T, unsigned int>::value) {
            return ::Json::Value(static_cast<::Json::UInt>(value));
        } else if constexpr (std::is_same<T, long long>::value) {
            return ::Json::Value(static_cast<::Json::Int64>(value));
        } else if constexpr (std::is_same<T, unsigned long long>::value) {
            return ::Json::Value(static_cast<::Json::UInt64>(value));
        } else {
            // The remaining listed types, signed char through unsigned short and int, all fit in
            // int; unsigned char 200, for example, is stored as the number 200.
            return ::Json::Value(static_cast<int>(value));
        }
    }

    // Objects and arrays lose their contents, null stays null; false for
    // any other kind.
    static bool empty_value(::Json::Value& value);

    ::Json::Reader reader_;
    ::Json::Value root_;
    // Pointers into root_; an empty stack means the cursor is at the root, and back() is the
    // current value.
    std::list<::Json::Value*> cursor_;
};

}  // namespace Pivrel

#endif
