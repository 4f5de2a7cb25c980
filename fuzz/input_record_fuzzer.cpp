// Input records as a controller sends them in its control messages, through
// the capture host's input injector onto the simulated machine's input
// stream. The input is a run of records, each one length byte and then the
// record's bytes. A refused record posts nothing, a record posts at most one
// event, an absolute move lands on the display it names, and typed text is
// the record's text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "TavCapture/ControlEventManager.h"
#include "TavCapture/DisplayMode.h"
#include "TavCapture/HostRoles.h"
#include "support/simulated_machine.h"

namespace {

// Passes events on to the machine's poster and keeps the last one.
class WatchingPoster : public Platform::EventPoster {
public:
    // Keeps the machine's own poster, so every call below reaches the simulated machine before
    // anything is recorded here.
    explicit WatchingPoster(std::shared_ptr<Platform::EventPoster> poster) : poster_(std::move(poster)) {}

    // The three queries pass straight through and are not counted; only post() changes count_ and
    // last_.
    Platform::point_t pointer_location() override { return poster_->pointer_location(); }
    bool button_pressed(uint32_t button) override { return poster_->button_pressed(button); }
    bool focused_element_role(std::string& role) override { return poster_->focused_element_role(role); }
    // The event reaches the machine's poster first and is then recorded. The fuzzer takes count()
    // before and after each record, and the difference is how many events that record posted.
    void post(const Platform::input_event_t& event) override {
        poster_->post(event);
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = event;
        ++count_;
    }
    // count() and last() lock the same mutex that post() takes, so neither reads last_ or count_
    // while a post is updating them.
    uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    Platform::input_event_t last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    std::shared_ptr<Platform::EventPoster> poster_;
    std::mutex mutex_;
    Platform::input_event_t last_;
    uint64_t count_ = 0;
};

// Built once per process. Every event the manager posts passes through the WatchingPoster, and a
// record's display index becomes an id in the current display list.
struct Injector {
    Injector()
        : machine(simulated_machine()),
          poster(std::make_shared<WatchingPoster>(machine.event_poster)),
          displays(*machine.display_service) {
        // check_move indexes the display list, so a failed refresh aborts the run before any
        // record is posted.
        if (!displays.refresh()) {
            std::abort();
        }
        ControlEventManager::Roles roles = controlEventRoles(machine);
        // This replaces only the poster in the machine's roles, so each posted event goes through
        // WatchingPoster before it reaches the machine.
        roles.event_poster = poster;
        events = std::make_unique<ControlEventManager>(
            roles, [this](uint32_t index, Platform::display_id_t& display) {
                std::shared_ptr<const DisplayList::ids_t> ids = displays.displays();
                // An index equal to the list size or larger is refused. With two displays, index 2
                // returns false and leaves display unchanged.
                if (index >= ids->size()) {
                    return false;
                }
                display = (*ids)[index];
                return true;
            });
    }

    Platform::Roles& machine;
    std::shared_ptr<WatchingPoster> poster;
    DisplayList displays;
    std::unique_ptr<ControlEventManager> events;
};

// Reads two bytes as a big-endian value. For example, 0x01 0x02 gives 0x0102, which is 258.
uint16_t big_endian(const uint8_t* bytes) { return uint16_t((bytes[0] << 8) | bytes[1]); }

// UTF-16 as UTF-8; a lone surrogate is written as its own three bytes.
std::string to_utf8(const std::u16string& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        // A high surrogate followed by a low one joins into one code point. For example, 0xD83D
        // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes.
        uint32_t code = units[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// Only modes 0 and 2 are checked. The display index is read big-endian from record bytes 10 and
// 11.
void check_move(Injector& injector, const uint8_t* record, const Platform::input_event_t& event) {
    const uint8_t mode = record[1];
    if (mode != 0 && mode != 2) {
        return;
    }
    const Platform::display_id_t display = (*injector.displays.displays())[big_endian(record + 10)];
    const Platform::rect_t bounds = injector.machine.display_service->bounds(display);
    const Platform::point_t at = event.location;
    // Allows half a pixel of slack on each side. A display at x 0 and width 1920 accepts x from
    // -0.5 to 1919.5.
    if (at.x < bounds.x - 0.5 || at.x > bounds.x + bounds.width - 0.5 || at.y < bounds.y - 0.5 ||
        at.y > bounds.y + bounds.height - 0.5) {
        std::abort();
    }
}

// The declared text length is in bytes 2 and 3. It is clamped to the bytes present after the
// 4-byte head, so a declared 10 with a length of 8 keeps 4 bytes. The text is cut at the first
// NUL, and an event with empty text is not compared.
void check_text(const uint8_t* record, size_t length, const Platform::input_event_t& event) {
    const size_t present = std::min<size_t>(big_endian(record + 2), length - 4);
    std::string sent(reinterpret_cast<const char*>(record + 4), present);
    sent = sent.substr(0, sent.find('\0'));
    if (!event.text.empty() && to_utf8(event.text) != sent) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the machine and its state carry over from one input to the next.
    static Injector* injector = new Injector();  // lives until the process ends
    size_t offset = 0;
    while (offset < size) {
        // The length byte is clamped to what remains. With size 5 at offset 0 and data[0] equal to
        // 9, length is 4.
        const size_t length = std::min<size_t>(data[offset], size - offset - 1);
        const uint8_t* record = data + offset + 1;
        offset += 1 + length;
        const uint64_t before = injector->poster->count();
        const bool taken = injector->events->postRecord(record, length);
        const uint64_t posted = injector->poster->count() - before;
        // A record may post at most one event, and a refused record may post none.
        if (posted > 1 || (!taken && posted != 0)) {
            std::abort();
        }
        if (posted == 0) {
            continue;
        }
        const Platform::input_event_t event = injector->poster->last();
        if (record[0] == INPUT_MOUSE_MOVE) {
            check_move(*injector, record, event);
        } else if (record[0] == INPUT_TEXT) {
            check_text(record, length, event);
        }
    }
    return 0;
}
