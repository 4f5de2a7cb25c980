#pragma once

#include <map>
#include <string>

namespace BoostWeb {

// Orders texts as strcasecmp does: ASCII letters compare without regard to case.
struct compare_string_ignore_case_t {
    bool operator()(const std::string& a, const std::string& b) const;
};

// The fixed table of MIME types by file extension (with its dot).
class MimeType {
public:
    MimeType();
    // The type for the extension, or "application/octet-stream".
    const std::string& operator()(const std::string& extension) const;

private:
    std::map<std::string, std::string, compare_string_ignore_case_t> table_;
    std::string default_type_;
};

// The MIME type of a path by its last extension; the reference lives as long as the process.
const std::string& get_mime_type(const std::string& path);

// The base immediately followed by the path, nothing added or removed.
std::string path_catenate(const std::string& base, const std::string& path);

}  // namespace BoostWeb
