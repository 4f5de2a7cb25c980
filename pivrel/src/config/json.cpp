/*
 * Gives Json its members by forwarding each one to the JsonImpl it owns. Every forwarded member
 * goes through call, which turns a missing implementation or any exception into false, so callers
 * see only boolean results. The forwarding bodies are generated by macros; the typed one is
 * expanded once per type listed in PIVREL_JSON_FOR_EACH_TYPE, so each typed overload declared in
 * json.h is defined here without being written out.
 */
#include "config/json.h"

#include <new>

#include "config/json_impl.h"

namespace Pivrel {

// The nothrow form leaves m_impl null when allocation fails instead of throwing from the
// constructor; every member then reports failure.
Json::Json() : m_impl(new (std::nothrow) JsonImpl) {}

// Deleting a null m_impl does nothing, so a failed allocation needs no special case here.
Json::~Json() { delete m_impl; }

// Operation takes the implementation by reference and returns the step's own bool result, which
// call passes through unchanged.
template <typename Operation>
bool Json::call(Operation operation) {
    if (m_impl == nullptr) {
        return false;
    }
    // The try block is what keeps every member of Json from throwing, whatever the jsoncpp step
    // underneath does.
    try {
        return operation(*m_impl);
    } catch (...) {
        // Kinds are checked before every step; this only catches what
        // cannot be checked, such as a failed allocation.
        return false;
    }
}

// Defines Json::signature as a call to the matching JsonImpl step. The lambda captures the
// parameters by reference, which is enough because call runs it before returning. For example,
// PIVREL_JSON_FORWARD(load(const char* path), load(path)) defines Json::load as returning call
// applied to impl.load(path).
#define PIVREL_JSON_FORWARD(signature, arguments)                    \
    bool Json::signature {                                           \
        return call([&](JsonImpl& impl) { return impl.arguments; }); \
    }

// Loading or setting a document resets the cursor to the new root; getting or saving it writes the
// whole tree, whatever the cursor points at.
PIVREL_JSON_FORWARD(load(const char* path), load(path))
PIVREL_JSON_FORWARD(set_document(const char* text), set_document(text))
PIVREL_JSON_FORWARD(get_document(std::string& text, bool styled), get_document(text, styled))
PIVREL_JSON_FORWARD(save(const char* path, bool styled), save(path, styled))

PIVREL_JSON_FORWARD(into_element(const char* name), into_element(name))
PIVREL_JSON_FORWARD(into_element(unsigned long index), into_element(index))
PIVREL_JSON_FORWARD(outof_element(), outof_element())
PIVREL_JSON_FORWARD(find_element(const char* name), find_element(name))
PIVREL_JSON_FORWARD(get_element_type(const char* name, json_value_t::v_t& kind), get_element_type(name, kind))

json_value_t::v_t Json::get_type() { return m_impl ? m_impl->get_type() : json_value_t::SIMPLE; }

// Like get_type, this bypasses call because it returns no bool: without an implementation it
// reports 0.
unsigned long Json::get_size() { return m_impl ? m_impl->get_size() : 0; }

// The std::string overloads further down pass text.c_str() on, so the text stored ends at its
// first zero byte.
PIVREL_JSON_FORWARD(get_element(const char* name, std::string& text), get_element(name, text))
PIVREL_JSON_FORWARD(get_element(const char* name, char* buffer, unsigned long size),
                    get_element(name, buffer, size))
PIVREL_JSON_FORWARD(get_element(const char* name, std::list<std::string>& texts), get_element(name, texts))

PIVREL_JSON_FORWARD(add_element(unsigned long index), add_element(index))
PIVREL_JSON_FORWARD(add_element(const char* name), add_element(name))
PIVREL_JSON_FORWARD(add_array(const char* name), add_array(name))
PIVREL_JSON_FORWARD(add_element(const char* name, const char* text), add_element(name, text))
PIVREL_JSON_FORWARD(set_element(const char* name, const char* text), set_element(name, text))
PIVREL_JSON_FORWARD(add_element(const char* name, const std::string& text), add_element(name, text.c_str()))
PIVREL_JSON_FORWARD(set_element(const char* name, const std::string& text), set_element(name, text.c_str()))
PIVREL_JSON_FORWARD(add_element(const char* name, const std::list<std::string>& texts),
                    add_element(name, texts))
PIVREL_JSON_FORWARD(set_element(const char* name, const std::list<std::string>& texts),
                    set_element(name, texts))
PIVREL_JSON_FORWARD(remove_element(const char* name), remove_element(name))
PIVREL_JSON_FORWARD(remove_element(unsigned long index), remove_element(index))

#define PIVREL_JSON_FORWARD_TYPED(T)                                                                       \
    PIVREL_JSON_FORWARD(get_element(const char* name, T& value), do_get_element(name, value))              \
    PIVREL_JSON_FORWARD(get_element(const char* name, std::list<T>& values), do_get_element(name, values)) \
    PIVREL_JSON_FORWARD(add_element(const char* name, T value, bool as_text),                              \
                        do_add_element(name, value, as_text))                                              \
    PIVREL_JSON_FORWARD(set_element(const char* name, T value, bool as_text),                              \
                        do_set_element(name, value, as_text))                                              \
    PIVREL_JSON_FORWARD(add_element(const char* name, const std::list<T>& values, bool as_text),           \
                        do_add_element(name, values, as_text))                                             \
    PIVREL_JSON_FORWARD(set_element(const char* name, const std::list<T>& values, bool as_text),           \
                        do_set_element(name, values, as_text))

PIVREL_JSON_FOR_EACH_TYPE(PIVREL_JSON_FORWARD_TYPED)

PIVREL_JSON_FORWARD(get_sub_document(const char* name, std::string& text, bool styled),
                    get_sub_document(name, text, styled))
PIVREL_JSON_FORWARD(get_sub_document(unsigned long index, std::string& text, bool styled),
                    get_sub_document(index, text, styled))
PIVREL_JSON_FORWARD(save_sub_document(const char* name, const char* path, bool styled),
                    save_sub_document(name, path, styled))
PIVREL_JSON_FORWARD(save_sub_document(unsigned long index, const char* path, bool styled),
                    save_sub_document(index, path, styled))
PIVREL_JSON_FORWARD(set_sub_document(const char* name, const char* text), set_sub_document(name, text))
PIVREL_JSON_FORWARD(set_sub_document(unsigned long index, const char* text), set_sub_document(index, text))

}  // namespace Pivrel
