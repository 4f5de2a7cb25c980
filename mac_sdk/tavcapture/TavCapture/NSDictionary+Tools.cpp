/*
 * Converts between JSON objects and compact UTF-8 text with JsonCpp; a string value is reparsed
 * through the byte overload, which parses strictly but admits any root, then rejects anything but
 * an object.
 */
#include "TavCapture/NSDictionary+Tools.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace NSDictionaryTools {

std::string toJsonString(const Json::Value& dictionary) {
    Json::StreamWriterBuilder builder;
    // Empty indentation makes the writer emit one line with no added blanks.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, dictionary);
}

bool dictionaryWithJSON(const Json::Value& object, Json::Value& dictionary) {
    if (object.isObject()) {
        dictionary = object;
        return true;
    }
    if (object.isString()) {
        // A local copy, so the pointer handed on stays valid through the parse.
        const std::string text = object.asString();
        return dictionaryWithJSON(reinterpret_cast<const uint8_t*>(text.data()), text.size(), dictionary);
    }
    return false;
}

bool dictionaryWithJSON(const uint8_t* data, size_t size, Json::Value& dictionary) {
    if (data == nullptr) {
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // A JSON document of any kind may be parsed; only an object is a dictionary.
    builder["strictRoot"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = reinterpret_cast<const char*>(data);
    Json::Value parsed;
    std::string errors;
    // A failed parse, or valid JSON that is an array, number or string, leaves the output
    // untouched.
    if (!reader->parse(begin, begin + size, &parsed, &errors) || !parsed.isObject()) {
        return false;
    }
    dictionary = std::move(parsed);
    return true;
}

}  // namespace NSDictionaryTools
