#ifndef TAVCAPTURE_TAVCAPTURE_CONTROLEVENTMANAGER_H
#define TAVCAPTURE_TAVCAPTURE_CONTROLEVENTMANAGER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TavCapture/SharedSlot.h"
#include "platform/display_service.h"
#include "platform/event_poster.h"
#include "platform/main_loop.h"
#include "platform/system_log.h"

// The input records a controller sends in its control messages. Each is a
// whole control payload and starts with its operation byte; multi-byte
// fields are big-endian on the wire until `decode` converts them. Flag bytes
// count by their bit 0 alone.
enum input_operation_t : uint8_t {
    INPUT_MOUSE_BUTTON = 1,
    INPUT_WHEEL_SCROLL = 2,
    INPUT_TEXT = 9,
    INPUT_MOUSE_MOVE = 31,
    INPUT_KEYBOARD = 50,
    INPUT_MAC_WHEEL_SCROLL = 51,
};

struct mouse_button_t {
    uint8_t operation;
    uint8_t down;    // 1 press, 0 release
    uint8_t button;  // 1 left, 2 middle, 3 right
    void decode() {}
};

struct wheel_scroll_t {
    uint8_t operation;
    uint8_t direction;  // 0 up, 1 down, 2 left, 3 right
    uint16_t amount;    // pixels
    void decode();
};

// The head of a text record; `length` bytes of UTF-8 follow it.
struct text_input_t {
    uint8_t operation;
    uint8_t reserved;
    uint16_t length;
    void decode();
};

struct mouse_move_ex_t {
    uint8_t operation;
    uint8_t mode;      // 0 or 2 absolute, 1 relative
    uint16_t x;        // absolute: 0 left edge, 65535 right edge
    uint16_t y;        // absolute: 0 top edge, 65535 bottom edge
    int16_t dx;        // relative: 32767 = one display width
    int16_t dy;        // relative: 32767 = one display height
    uint16_t display;  // index into the display list
    void decode();
};

struct mac_keyboardex_t {
    uint8_t operation;
    uint8_t down;
    uint8_t caps_lock;
    uint8_t shift;
    uint8_t control;
    uint8_t option;
    uint8_t command;
    uint8_t reserved;
    uint8_t help;
    uint8_t fn;
    uint16_t key_code;  // the platform's virtual key code
    void decode();
};

struct __attribute__((packed)) mac_wheel_scroll_t {
    uint8_t operation;
    uint8_t scroll_phase;
    uint8_t momentum_phase;
    int16_t wheel2;  // horizontal pixels
    int16_t wheel1;  // vertical pixels
    void decode();
};

static_assert(sizeof(mouse_button_t) == 3, "wire size");
static_assert(sizeof(wheel_scroll_t) == 4, "wire size");
static_assert(sizeof(text_input_t) == 4, "wire size");
static_assert(sizeof(mouse_move_ex_t) == 12, "wire size");
static_assert(sizeof(mac_keyboardex_t) == 12, "wire size");
static_assert(sizeof(mac_wheel_scroll_t) == 7, "wire size");

// The input injector: turns a controller's input records into events of the
// platform's input stream. It also publishes, in a small shared-memory block
// that other processes read, the time of the last injected button or key
// event.
//
// Records arrive on the session manager's threads, several at once; the
// click count, the modifier flags and the last button are atomics, so every
// event reads a whole value of each.
class ControlEventManager {
public:
    // The display at a position of the display list; false when the list has
    // no display there.
    using display_at_t = std::function<bool(uint32_t index, Platform::display_id_t& display)>;

    static const char* const SHM_NAME;  // "/tavrine_mkoperator_shm"
    static const size_t SHM_SIZE = 16;
    // The click count returns to 0 this long after the last left press.
    static constexpr std::chrono::milliseconds CLICK_RESET{300};

    // The platform roles input injection uses.
    struct Roles {
        std::shared_ptr<Platform::EventPoster> event_poster;
        // The bounds of the display a move names.
        std::shared_ptr<Platform::DisplayService> display_service;
        // Posts text input and runs the click reset.
        std::shared_ptr<Platform::MainLoop> main_loop;
        std::shared_ptr<Platform::SystemLog> system_log;
    };

    // Moves name displays through `displayAt`; without it they post nothing.
    ControlEventManager(Roles roles, display_at_t displayAt, const std::string& shmName = SHM_NAME);
    // Stops the pending click reset and unmaps the shared memory; the block
    // itself stays for other processes.
    ~ControlEventManager();
    ControlEventManager(const ControlEventManager&) = delete;
    ControlEventManager& operator=(const ControlEventManager&) = delete;

    // Creates or opens the shared memory and maps it for the life of the
    // process; on failure it logs why and input goes on without it. A block
    // smaller than 16 bytes is enlarged first, a larger one kept as it is.
    void initShm();
    // The mapped time field, or null when the shared memory is not there.
    int64_t* sharedData() const { return m_shared_data; }

    // Checks the length of the input record, converts its fields and posts
    // its event. False, posting nothing, for an empty record or a wrong
    // length; true for an operation that is no input record's.
    bool postRecord(const unsigned char* data, size_t length);

    // One event each, posted on the calling thread. A button, move or mode
    // outside the records' tables posts nothing; so does a move naming no
    // display of the list.
    void buttonEvent(mouse_button_t record);
    void move(mouse_move_ex_t record);
    void wheelScroll(wheel_scroll_t record);
    void macWheelScroll(mac_wheel_scroll_t record);
    void postKeyboarEvent(mac_keyboardex_t record);
    // Posts the typed text on the main thread and returns once it is posted,
    // or at once, posting nothing, when the main loop has stopped.
    void textInputEvent(const std::u16string& text);
    void clearClick();

private:
    // Copies a record of exactly its size out of the payload, converts its
    // fields and posts it; false for another length.
    template <typename Record>
    bool postExact(const unsigned char* data, size_t length, void (ControlEventManager::*post)(Record));
    bool postText(const unsigned char* data, size_t length);
    // Re-arms the click reset CLICK_RESET from now.
    void restartClickReset();
    // Stores the time now in the shared memory, when it is mapped.
    void publishTime();
    Platform::event_type_t dragState();

    const Roles roles_;
    const display_at_t displayAt_;
    const std::string shmName_;

    // Left presses since the last reset; the click state of every button event.
    std::atomic<int64_t> clickCount;
    // Modifier flags of the last key event, applied to later events.
    std::atomic<uint64_t> flags;
    // Button of the last button event: 0 left, 1 right, 2 centre.
    std::atomic<uint32_t> mouseButtonType;
    // The pending click reset on the main loop.
    SharedSlot<Platform::Timer> clickReset_;
    int m_mkoperator_shm_fd;
    int64_t* m_shared_data;
};

#endif
