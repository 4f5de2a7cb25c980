#ifndef TAVCAPTURE_PLATFORM_PASTEBOARD_H
#define TAVCAPTURE_PLATFORM_PASTEBOARD_H

#include <cstdint>
#include <string>

namespace Platform {

// The machine's general pasteboard, shared with every application.
// Thread-safe.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Grows whenever the contents change hands: each clear, here or in
    // another application. Writing after a clear keeps it.
    virtual int64_t change_count() = 0;
    // Whether the contents include text.
    virtual bool has_text() = 0;
    // The text in UTF-8; false when there is none or it cannot be had.
    virtual bool text(std::string& text) = 0;
    // Empties the pasteboard and takes it over.
    virtual void clear() = 0;
    // Adds the text (UTF-8) to the contents; false when it was refused.
    virtual bool write_text(const std::string& text) = 0;
};

}  // namespace Platform

#endif
