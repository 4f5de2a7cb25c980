/*
 * Turns a controller's binary input records into platform input events, and writes the time of
 * each button or key event into a shared-memory block that other processes read. postRecord
 * dispatches on the first byte. Fixed-size records go through postExact, which copies the record,
 * converts its big-endian fields with the record's decode and calls the matching handler. Text
 * goes through postText, which converts UTF-8 to UTF-16 and posts it on the main loop. The
 * handlers share the atomic click count, modifier flags and last button: a key event sets the
 * flags that later button and move events carry, and each left press re-arms a main-loop timer
 * that clears the click count. publishTime has nowhere to write until initShm succeeds, but events
 * are posted either way.
 */
#include "TavCapture/ControlEventManager.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "stream/bytestream.h"

const char* const ControlEventManager::SHM_NAME = "/tavrine_mkoperator_shm";
// Out-of-class definition of the constexpr static member, which C++ before C++17 requires when the
// member is odr-used.
constexpr std::chrono::milliseconds ControlEventManager::CLICK_RESET;

namespace {

using Platform::input_event_t;

// Converts one field in place from the wire's big-endian order by the field's own size, so one
// template serves signed and unsigned 16-bit fields.
template <typename Field>
void toHost(Field& field) {
    Pivrel::ByteStream::net_to_host(&field, sizeof field);
}

// Only the lowest bit counts: 0x03 reads as set and 0x02 as clear.
bool bit0(uint8_t flag) { return (flag & 1) != 0; }

// Key code that postKeyboarEvent posts with the numeric-pad and non-coalesced flags instead of the
// record's modifier flags.
const uint16_t KEYPAD_CLEAR = 71;
// Role of the focused element for which wheel events also carry their scroll and momentum phases.
const char* const AX_GROUP = "AXGroup";

// How each button of a record is posted.
struct button_kind_t {
    uint8_t button;
    Platform::pointer_button_t pointer;
    Platform::event_type_t press;
    Platform::event_type_t release;
};
// Looked up by the record's button byte; a byte of 0 or above 3 matches no entry, and buttonEvent
// then posts nothing.
const button_kind_t BUTTONS[] = {
    {1, Platform::POINTER_BUTTON_LEFT, Platform::EVENT_LEFT_MOUSE_DOWN, Platform::EVENT_LEFT_MOUSE_UP},
    {2, Platform::POINTER_BUTTON_CENTER, Platform::EVENT_OTHER_MOUSE_DOWN, Platform::EVENT_OTHER_MOUSE_UP},
    {3, Platform::POINTER_BUTTON_RIGHT, Platform::EVENT_RIGHT_MOUSE_DOWN, Platform::EVENT_RIGHT_MOUSE_UP},
};

// Halves away from zero.
int64_t roundHalfAway(double value) { return static_cast<int64_t>(value > 0 ? value + 0.5 : value - 0.5); }

// Well-formed UTF-8 as UTF-16 in host order; false, with `out` empty, for
// anything else.
bool utf8ToUtf16(const char* text, size_t size, std::u16string& out) {
    // Cleared first, so that the empty-input return and every failure leave `out` empty.
    out.clear();
    if (size == 0) {
        return true;
    }
    const uint16_t probe = 1;
    // The probe's first byte is 1 only on a little-endian host, and that picks the UTF-16 byte
    // order whose units read back directly as char16_t.
    const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    iconv_t converter = ::iconv_open(little ? "UTF-16LE" : "UTF-16BE", "UTF-8");
    // iconv_open reports failure with (iconv_t)-1, not with null.
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // No UTF-8 sequence gives more UTF-16 units than it has bytes.
    out.resize(size);
    // iconv takes a non-const input pointer but only reads through it.
    char* in = const_cast<char*>(text);
    size_t inLeft = size;
    char* written = reinterpret_cast<char*>(&out[0]);
    // The capacity is in bytes, size units of two bytes each; iconv lowers outLeft as it writes.
    size_t outLeft = size * sizeof(char16_t);
    const size_t result = ::iconv(converter, &in, &inLeft, &written, &outLeft);
    ::iconv_close(converter);
    // A conversion error or unconsumed input both count as malformed, so a partial result is never
    // returned.
    if (result == static_cast<size_t>(-1) || inLeft != 0) {
        out.clear();
        return false;
    }
    // The units written are the capacity minus what is left. For "é" (2 bytes) the capacity is 2
    // units, one is written and outLeft is 2 bytes, so the size becomes 2 - 2/2 = 1.
    out.resize(size - outLeft / sizeof(char16_t));
    return true;
}

}  // namespace

void wheel_scroll_t::decode() { toHost(amount); }
void text_input_t::decode() { toHost(length); }

void mouse_move_ex_t::decode() {
    toHost(x);
    toHost(y);
    toHost(dx);
    toHost(dy);
    toHost(display);
}

void mac_keyboardex_t::decode() { toHost(key_code); }

void mac_wheel_scroll_t::decode() {
    // Packed fields are converted through aligned copies.
    int16_t horizontal = wheel2, vertical = wheel1;
    toHost(horizontal);
    toHost(vertical);
    wheel2 = horizontal;
    wheel1 = vertical;
}

// Nothing is opened here. The count, flags and last button start at 0, and fd -1 with a null map
// marks the shared memory as absent for publishTime and the destructor.
ControlEventManager::ControlEventManager(Roles roles, display_at_t displayAt, const std::string& shmName)
    : roles_(std::move(roles)),
      displayAt_(std::move(displayAt)),
      shmName_(shmName),
      clickCount(0),
      flags(0),
      mouseButtonType(0),
      m_mkoperator_shm_fd(-1),
      m_shared_data(nullptr) {}

ControlEventManager::~ControlEventManager() {
    // Takes the pending timer out of the slot and cancels it, so that clearClick, whose callback
    // holds this, is not left to run on the main loop.
    if (std::shared_ptr<Platform::Timer> reset = clickReset_.exchange(nullptr)) {
        reset->cancel();
    }
    if (m_shared_data != nullptr) {
        ::munmap(m_shared_data, SHM_SIZE);
    }
    if (m_mkoperator_shm_fd >= 0) {
        ::close(m_mkoperator_shm_fd);
    }
}

void ControlEventManager::initShm() {
    roles_.system_log->log("initShm");
    // O_CREAT lets whichever process comes first create the block; mode 0666 lets other users'
    // processes open it, subject to the umask.
    const int fd = ::shm_open(shmName_.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        roles_.system_log->log("open tavrine_mkoperator_shm failure, error: %s", std::strerror(errno));
        return;
    }
    // Mapping more than the block holds would fault on the first write.
    struct stat status {};
    // If fstat fails, resizing is skipped and mapping still goes ahead. Only a block smaller than
    // SHM_SIZE is grown, so a larger block made elsewhere keeps its size.
    if (::fstat(fd, &status) == 0 && status.st_size < static_cast<off_t>(SHM_SIZE) &&
        ::ftruncate(fd, SHM_SIZE) != 0) {
        roles_.system_log->log("ftruncate error: %s", std::strerror(errno));
        ::close(fd);
        return;
    }
    // MAP_SHARED makes each store visible to every process that maps the same name.
    void* mapped = ::mmap(nullptr, SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        roles_.system_log->log("mmap failure, error:%s", std::strerror(errno));
        ::close(fd);
        return;
    }
    // The fd and the mapping are kept only once both steps succeed, so the destructor never sees
    // half a setup.
    m_mkoperator_shm_fd = fd;
    m_shared_data = static_cast<int64_t*>(mapped);
}

void ControlEventManager::publishTime() {
    if (m_shared_data == nullptr) {
        return;
    }
    // Wall-clock milliseconds since the Unix epoch.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Other processes read it without a lock; it is written whole.
    __atomic_store_n(m_shared_data, now, __ATOMIC_RELAXED);
}

bool ControlEventManager::postRecord(const unsigned char* data, size_t length) {
    if (data == nullptr || length == 0) {
        return false;
    }
    // Every record starts with its operation byte, and the dispatch depends on it.
    switch (data[0]) {
        case INPUT_MOUSE_BUTTON:
            return postExact(data, length, &ControlEventManager::buttonEvent);
        case INPUT_MOUSE_MOVE:
            return postExact(data, length, &ControlEventManager::move);
        case INPUT_MAC_WHEEL_SCROLL:
            return postExact(data, length, &ControlEventManager::macWheelScroll);
        case INPUT_WHEEL_SCROLL:
            return postExact(data, length, &ControlEventManager::wheelScroll);
        case INPUT_KEYBOARD:
            return postExact(data, length, &ControlEventManager::postKeyboarEvent);
        case INPUT_TEXT:
            return postText(data, length);
        // An unknown operation is accepted without posting, so the caller does not treat it as
        // malformed.
        default:
            return true;
    }
}

template <typename Record>
bool ControlEventManager::postExact(const unsigned char* data, size_t length,
                                    void (ControlEventManager::*post)(Record)) {
    Record record;
    // Exact size only: a move record of 12 bytes is taken, while 11 or 13 are refused.
    if (length != sizeof record) {
        return false;
    }
    // Copied rather than cast, since the payload need not be aligned for the record's 16-bit
    // fields.
    std::memcpy(&record, data, sizeof record);
    // Must run before the handler, which reads host-order values.
    record.decode();
    (this->*post)(record);
    return true;
}

bool ControlEventManager::postText(const unsigned char* data, size_t length) {
    text_input_t head;
    // A record shorter than the 4-byte head is refused; a head with no text after it is still
    // taken and posts empty text.
    if (length < sizeof head) {
        return false;
    }
    std::memcpy(&head, data, sizeof head);
    head.decode();
    // A length beyond the record's end takes what the record holds; the text
    // ends at its first zero byte.
    const char* text = reinterpret_cast<const char*>(data + sizeof head);
    // Example: a 10-byte record whose length field says 20 gives min(20, 10 - 4) = 6 text bytes.
    const size_t present = std::min<size_t>(head.length, length - sizeof head);
    const size_t size = std::find(text, text + present, '\0') - text;
    std::u16string units;
    // The result is ignored: malformed UTF-8 leaves `units` empty, and an empty text event is
    // still posted.
    utf8ToUtf16(text, size, units);
    textInputEvent(units);
    return true;
}

void ControlEventManager::buttonEvent(mouse_button_t record) {
    const button_kind_t* kind = nullptr;
    // The whole table is scanned; its button bytes are distinct, so at most one entry matches.
    for (const button_kind_t& entry : BUTTONS) {
        if (entry.button == record.button) {
            kind = &entry;
        }
    }
    if (kind == nullptr) {
        return;
    }
    // Remembered even for a release, and later moves report this button.
    mouseButtonType = kind->pointer;
    const bool down = bit0(record.down);
    int64_t clickState = 0;
    // Only a left press counts. A second left press within CLICK_RESET of the first posts click
    // state 2 and a third posts 3; releases and other buttons carry the current count.
    if (down && kind->pointer == Platform::POINTER_BUTTON_LEFT) {
        clickState = ++clickCount;
        // Restarted on every left press, so the count keeps rising while presses come less than
        // 300 ms apart.
        restartClickReset();
    } else {
        clickState = clickCount;
    }
    // The time is stamped before posting, for button events of every kind.
    publishTime();
    input_event_t event;
    event.type = down ? kind->press : kind->release;
    // Buttons post at the current pointer position; the record carries no position.
    event.location = roles_.event_poster->pointer_location();
    event.button = kind->pointer;
    event.click_state = clickState;
    event.flags = flags;
    roles_.event_poster->post(event);
}

void ControlEventManager::restartClickReset() {
    // The newest reset is kept; one it replaced is stopped outside the slot's
    // lock, since stopping may wait for the main loop.
    std::shared_ptr<Platform::Timer> reset =
        roles_.main_loop->schedule(CLICK_RESET, false, [this] { clearClick(); });
    // The exchange happens under the slot's lock. When two threads press at once, each cancels the
    // timer it displaced and only the last one stays armed.
    if (std::shared_ptr<Platform::Timer> previous = clickReset_.exchange(reset)) {
        previous->cancel();
    }
}

// Called from the reset timer on the main loop; after it, the next left press posts click state 1.
void ControlEventManager::clearClick() { clickCount = 0; }

// Reads the live button state in the order centre, right, left, so with several buttons held the
// centre drag wins; with none held it is a plain move.
Platform::event_type_t ControlEventManager::dragState() {
    Platform::EventPoster& poster = *roles_.event_poster;
    if (poster.button_pressed(Platform::POINTER_BUTTON_CENTER)) {
        return Platform::EVENT_OTHER_MOUSE_DRAGGED;
    }
    if (poster.button_pressed(Platform::POINTER_BUTTON_RIGHT)) {
        return Platform::EVENT_RIGHT_MOUSE_DRAGGED;
    }
    if (poster.button_pressed(Platform::POINTER_BUTTON_LEFT)) {
        return Platform::EVENT_LEFT_MOUSE_DRAGGED;
    }
    return Platform::EVENT_MOUSE_MOVED;
}

void ControlEventManager::move(mouse_move_ex_t record) {
    // Modes 0 and 2 are absolute and 1 is relative; any other mode posts nothing.
    const bool absolute = record.mode == 0 || record.mode == 2;
    Platform::display_id_t display = 0;
    // With no display callback, or an index the list does not have, the move is dropped.
    if ((!absolute && record.mode != 1) || !displayAt_ || !displayAt_(record.display, display)) {
        return;
    }
    const Platform::rect_t bounds = roles_.display_service->bounds(display);
    input_event_t event;
    event.type = dragState();
    event.button = mouseButtonType;
    if (absolute) {
        // Maps 0..65535 across the display: with bounds x 0 and width 1440, an x of 65535 gives
        // 1440 - 0.5 = 1439.5.
        event.location = {bounds.x + record.x / 65535.0 * bounds.width - 0.5,
                          bounds.y + record.y / 65535.0 * bounds.height - 0.5};
    } else {
        event.location = roles_.event_poster->pointer_location();
        // The pointer stays where it is and the delta travels with the event. For example, dx 3277
        // on a 1440-wide display gives 3277/32767*1440 ≈ 144.01, which rounds to 144.
        event.delta_x = roundHalfAway(record.dx / 32767.0 * bounds.width);
        event.delta_y = roundHalfAway(record.dy / 32767.0 * bounds.height);
    }
    event.flags = flags;
    roles_.event_poster->post(event);
}

void ControlEventManager::wheelScroll(wheel_scroll_t record) {
    input_event_t event;
    event.type = Platform::EVENT_SCROLL_WHEEL;
    const int32_t amount = record.amount;
    switch (record.direction) {
        // Up and left are negative: direction 0 with amount 3 gives wheel1 = -3.
        case 0:
            event.wheel1 = -amount;
            break;
        case 1:
            event.wheel1 = amount;
            break;
        case 2:
            event.wheel2 = -amount;
            break;
        case 3:
            event.wheel2 = amount;
            break;
        // An unknown direction still posts a scroll event, with no wheel value set here.
        default:
            break;
    }
    roles_.event_poster->post(event);
}

void ControlEventManager::macWheelScroll(mac_wheel_scroll_t record) {
    input_event_t event;
    event.type = Platform::EVENT_SCROLL_WHEEL;
    event.wheel1 = record.wheel1;
    event.wheel2 = record.wheel2;
    std::string role;
    // Phases are added only when the role query succeeds and the role is AXGroup; otherwise the
    // event carries the wheel values alone.
    if (roles_.event_poster->focused_element_role(role) && role == AX_GROUP) {
        event.phases = true;
        event.scroll_phase = record.scroll_phase;
        event.momentum_phase = record.momentum_phase;
    }
    roles_.event_poster->post(event);
}

void ControlEventManager::postKeyboarEvent(mac_keyboardex_t record) {
    struct modifier_t {
        // Member pointers let one loop test each modifier byte by its bit 0.
        uint8_t mac_keyboardex_t::*field;
        uint64_t flag;
    };
    static const modifier_t MODIFIERS[] = {
        {&mac_keyboardex_t::caps_lock, Platform::EVENT_FLAG_ALPHA_SHIFT},
        {&mac_keyboardex_t::shift, Platform::EVENT_FLAG_SHIFT},
        {&mac_keyboardex_t::control, Platform::EVENT_FLAG_CONTROL},
        {&mac_keyboardex_t::option, Platform::EVENT_FLAG_ALTERNATE},
        {&mac_keyboardex_t::command, Platform::EVENT_FLAG_COMMAND},
        {&mac_keyboardex_t::help, Platform::EVENT_FLAG_HELP},
        {&mac_keyboardex_t::fn, Platform::EVENT_FLAG_SECONDARY_FN},
    };
    uint64_t mask = 0;
    // The keypad clear key ignores the record's modifier bytes.
    if (record.key_code == KEYPAD_CLEAR) {
        mask = Platform::EVENT_FLAG_NUMERIC_PAD | Platform::EVENT_FLAG_NON_COALESCED;
    } else {
        for (const modifier_t& modifier : MODIFIERS) {
            if (bit0(record.*modifier.field)) {
                mask |= modifier.flag;
            }
        }
    }
    // Stored for later button and move events, so modifiers held on a key event apply to the
    // clicks that follow; a key event with no modifiers clears them.
    flags = mask;
    publishTime();
    input_event_t event;
    event.type = bit0(record.down) ? Platform::EVENT_KEY_DOWN : Platform::EVENT_KEY_UP;
    event.key_code = record.key_code;
    event.flags = mask;
    roles_.event_poster->post(event);
}

void ControlEventManager::textInputEvent(const std::u16string& text) {
    input_event_t event;
    event.type = Platform::EVENT_KEY_DOWN;
    event.tap = Platform::EVENT_TAP_SESSION;
    event.text = text;
    Platform::EventPoster& poster = *roles_.event_poster;
    // post_and_wait blocks until the main loop has run the post, and that keeps the by-reference
    // captures of the local event and poster valid.
    roles_.main_loop->post_and_wait([&poster, &event] { poster.post(event); });
}
