#ifndef TAVCAPTURE_TAVCAPTURE_NSDICTIONARY_TOOLS_H
#define TAVCAPTURE_TAVCAPTURE_NSDICTIONARY_TOOLS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

// JSON helpers for dictionaries (JSON objects).
namespace NSDictionaryTools {

// The dictionary as compact JSON text: no blank or line break outside its
// strings, the strings kept as they are (UTF-8 unescaped).
std::string toJsonString(const Json::Value& dictionary);

// The dictionary an object stands for: an object is itself, a string is
// parsed as JSON text; false for null, any other value, text that is not
// JSON or JSON that is not an object.
bool dictionaryWithJSON(const Json::Value& object, Json::Value& dictionary);
// The dictionary in JSON data (UTF-8); false as above.
bool dictionaryWithJSON(const uint8_t* data, size_t size, Json::Value& dictionary);

}  // namespace NSDictionaryTools

#endif
