#ifndef PIVREL_CONFIG_JSON_H
#define PIVREL_CONFIG_JSON_H

#include <list>
#include <string>

namespace Pivrel {

struct json_value_t {
    enum v_t { SIMPLE = 0, OBJECT = 1, ARRAY = 2 };
};

class JsonImpl;

// One JSON document with a cursor on one value inside it. Names and
// indices address the members and elements of the current value. Every
// operation reports failure through its result and throws nothing, so
// documents from the network are safe to walk.
class Json {
public:
    Json();
    ~Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;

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
    bool add_element(const char* name, const char* text);
    bool set_element(const char* name, const char* text);
    bool add_element(const char* name, const std::string& text);
    bool set_element(const char* name, const std::string& text);
    bool add_element(const char* name, const std::list<std::string>& texts);
    bool set_element(const char* name, const std::list<std::string>& texts);
    bool remove_element(const char* name);
    bool remove_element(unsigned long index);

    // Typed reads convert the member's text; typed writes store the JSON
    // value of the type, or its text when `as_text` is true.
#define PIVREL_JSON_TYPED_ELEMENTS(T)                                             \
    bool get_element(const char* name, T& value);                                 \
    bool get_element(const char* name, std::list<T>& values);                     \
    bool add_element(const char* name, T value, bool as_text);                    \
    bool set_element(const char* name, T value, bool as_text);                    \
    bool add_element(const char* name, const std::list<T>& values, bool as_text); \
    bool set_element(const char* name, const std::list<T>& values, bool as_text);
#define PIVREL_JSON_FOR_EACH_TYPE(X)                                                               \
    X(bool)                                                                                        \
    X(signed char) X(unsigned char) X(short) X(unsigned short) X(int) X(unsigned int) X(long long) \
        X(unsigned long long) X(float) X(double)

    PIVREL_JSON_FOR_EACH_TYPE(PIVREL_JSON_TYPED_ELEMENTS)
#undef PIVREL_JSON_TYPED_ELEMENTS

    bool get_sub_document(const char* name, std::string& text, bool styled);
    bool get_sub_document(unsigned long index, std::string& text, bool styled);
    bool save_sub_document(const char* name, const char* path, bool styled);
    bool save_sub_document(unsigned long index, const char* path, bool styled);
    bool set_sub_document(const char* name, const char* text);
    bool set_sub_document(unsigned long index, const char* text);

private:
    // Runs `operation` on the implementation; false when there is none or
    // when anything throws.
    template <typename Operation>
    bool call(Operation operation);

    JsonImpl* m_impl;
};

}  // namespace Pivrel

#endif
