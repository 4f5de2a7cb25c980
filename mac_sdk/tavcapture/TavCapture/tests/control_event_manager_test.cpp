// test-labels: tsan
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/ControlEventManager.h"
#include "TavCapture/HostRoles.h"
#include "platform/platform.h"
#include "platform/testing/backends.h"
#include "support/input_records.h"
#include "support/manual_main_loop.h"
#include "test_support/eventually.h"
#include "test_support/private_x_server.h"

namespace {

using Platform::input_event_t;
using namespace std::chrono_literals;

// The active displays of the service, by position.
ControlEventManager::display_at_t display_list(Platform::DisplayService& service) {
    return [&service](uint32_t index, Platform::display_id_t& display) {
        std::vector<Platform::display_id_t> ids;
        if (!service.active_displays(32, ids) || index >= ids.size()) {
            return false;
        }
        display = ids[index];
        return true;
    };
}

class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        roles = make_roles(Platform::SIMULATED_BACKEND, nullptr, displays);
        ASSERT_TRUE(roles);
        ::shm_unlink(name.c_str());
    }
    void TearDown() override { ::shm_unlink(name.c_str()); }

    // Creates the block beforehand with that size.
    void create(off_t size) {
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    off_t size() {
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        struct stat status {};
        ::fstat(fd, &status);
        ::close(fd);
        return status.st_size;
    }
    bool logged(const std::string& prefix) {
        for (const std::string& message : roles->simulation.system_log->messages()) {
            if (message.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string displays;
    const std::string name = "/tavcapture_test_shm_" + std::to_string(::getpid());
    std::unique_ptr<Platform::Roles> roles;
};

TEST_F(SharedMemoryTest, BlocksBelowSixteenBytesAreEnlargedLargerOnesKept) {
    struct Case {
        off_t existing;  // -1: no block yet
        off_t after;
    };
    for (const Case& c : {Case{-1, 16}, Case{0, 16}, Case{8, 16}, Case{16, 16}, Case{32, 32}}) {
        SCOPED_TRACE(c.existing);
        ::shm_unlink(name.c_str());
        if (c.existing >= 0) {
            create(c.existing);
        }
        ControlEventManager events(controlEventRoles(*roles), nullptr, name);
        events.initShm();
        ASSERT_NE(events.sharedData(), nullptr);
        EXPECT_EQ(size(), c.after);
        events.sharedData()[0] = 1234567890123;  // the whole time field is writable
        events.sharedData()[1] = 0;
    }
    EXPECT_TRUE(logged("initShm"));
    EXPECT_FALSE(logged("open tavrine_mkoperator_shm failure"));
}

TEST_F(SharedMemoryTest, AFailedOpenIsLoggedAndLeavesNoMapping) {
    ControlEventManager events(controlEventRoles(*roles), nullptr, "/not/a/valid/name");
    events.initShm();
    EXPECT_EQ(events.sharedData(), nullptr);
    EXPECT_TRUE(logged("open tavrine_mkoperator_shm failure, error: "));
}

// An input injector on a simulated machine with two displays side by side,
// 1920x1080 and 1280x720, whose main loop the test moves by hand.
class InputTest : public SharedMemoryTest {
protected:
    void SetUp() override {
        displays = "1920x1080,1280x720";
        SharedMemoryTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        roles->main_loop = loop;
        start();
    }
    void TearDown() override {
        events.reset();
        SharedMemoryTest::TearDown();
    }

    void start() {
        events.reset(
            new ControlEventManager(controlEventRoles(*roles), display_list(*roles->display_service), name));
        events->initShm();
        ASSERT_NE(events->sharedData(), nullptr);
    }

    bool post(const bytes_t& record) { return events->postRecord(record.data(), record.size()); }
    std::vector<input_event_t> posted() const { return roles->simulation.input->posted(); }
    uint64_t count() const { return roles->simulation.input->posted_count(); }
    // Posts a record that must post exactly one event, and returns that event.
    input_event_t one(const bytes_t& record) {
        const uint64_t before = count();
        EXPECT_TRUE(post(record));
        EXPECT_EQ(count(), before + 1);
        return count() == 0 ? input_event_t() : posted().back();
    }
    // The time field as another process reads and writes it.
    int64_t published() const { return __atomic_load_n(events->sharedData(), __ATOMIC_RELAXED); }
    void set_published(int64_t value) { __atomic_store_n(events->sharedData(), value, __ATOMIC_RELAXED); }

    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    std::unique_ptr<ControlEventManager> events;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bytes_t cut(bytes_t record, int change) {
    if (change < 0) {
        record.pop_back();
    } else {
        record.push_back(0);
    }
    return record;
}

TEST_F(InputTest, EachRecordNeedsItsExactLengthAndAWrongOnePostsNothing) {
    set_published(7);
    for (const bytes_t& record : {records::button(1, 1), records::wheel(0, 5), records::move(0, 1, 1, 0, 0),
                                  records::key(1, 4), records::mac_wheel(0, 0, 1, 1)}) {
        SCOPED_TRACE(int(record[0]));
        const uint64_t before = count();
        EXPECT_FALSE(post(cut(record, -1)));
        EXPECT_FALSE(post(cut(record, +1)));
        EXPECT_EQ(count(), before);
        EXPECT_TRUE(post(record));
        EXPECT_EQ(count(), before + 1);
        set_published(7);
    }
    const uint64_t before = count();
    EXPECT_FALSE(post({9, 0, 0}));  // a text head is 4 bytes
    EXPECT_FALSE(events->postRecord(records::button(1, 1).data(), 0));
    EXPECT_FALSE(events->postRecord(nullptr, 3));
    EXPECT_TRUE(post({7}));  // no input record's operation
    EXPECT_TRUE(post({7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(count(), before);
    EXPECT_EQ(published(), 7);  // the refused button published nothing
    EXPECT_TRUE(post({9, 0, 0, 0}));
    EXPECT_EQ(count(), before + 1);
}

TEST_F(InputTest, ButtonsPostTheirTypeAtThePointerAndOtherButtonsNothing) {
    struct Case {
        uint8_t down;
        uint8_t button;
        Platform::event_type_t type;
        uint32_t pointer_button;
    };
    const Case cases[] = {
        {1, 1, Platform::EVENT_LEFT_MOUSE_DOWN, 0},  {0, 1, Platform::EVENT_LEFT_MOUSE_UP, 0},
        {1, 2, Platform::EVENT_OTHER_MOUSE_DOWN, 2}, {0, 2, Platform::EVENT_OTHER_MOUSE_UP, 2},
        {1, 3, Platform::EVENT_RIGHT_MOUSE_DOWN, 1}, {0, 3, Platform::EVENT_RIGHT_MOUSE_UP, 1},
        {3, 3, Platform::EVENT_RIGHT_MOUSE_DOWN, 1}, {2, 3, Platform::EVENT_RIGHT_MOUSE_UP, 1},  // bit 0 only
    };
    one(records::move(0, 32768, 16384, 0, 0));
    const Platform::point_t at = roles->event_poster->pointer_location();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.down) << " " << int(c.button));
        const input_event_t event = one(records::button(c.down, c.button));
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(event.button, c.pointer_button);
        EXPECT_EQ(event.tap, Platform::EVENT_TAP_HID);
        EXPECT_DOUBLE_EQ(event.location.x, at.x);
        EXPECT_DOUBLE_EQ(event.location.y, at.y);
    }
    set_published(7);
    const uint64_t before = count();
    for (uint8_t button : {0, 4, 255}) {
        EXPECT_TRUE(post(records::button(1, button)));
    }
    EXPECT_EQ(count(), before);
    EXPECT_EQ(published(), 7);
}

TEST_F(InputTest, LeftPressesCountClicksUntilTheResetAfterTheLastOne) {
    EXPECT_EQ(one(records::button(1, 1)).click_state, 1);
    EXPECT_EQ(loop->pending(), std::vector<Platform::MainLoop::duration_t>{300ms});
    EXPECT_EQ(one(records::button(0, 1)).click_state, 1);
    EXPECT_EQ(one(records::button(1, 1)).click_state, 2);  // a double click
    EXPECT_EQ(loop->pending().size(), 1u);                 // the earlier reset was replaced
    EXPECT_EQ(one(records::button(1, 1)).click_state, 3);
    EXPECT_EQ(one(records::button(1, 3)).click_state, 3);  // other buttons carry the count
    EXPECT_EQ(one(records::button(0, 2)).click_state, 3);
    EXPECT_EQ(loop->pending().size(), 1u);

    loop->fire_timers();  // 0.3 s after the last left press
    EXPECT_TRUE(loop->pending().empty());
    EXPECT_EQ(one(records::button(1, 3)).click_state, 0);
    EXPECT_EQ(one(records::button(1, 1)).click_state, 1);
}

// Presses 0.2 s apart on the loop's clock: each one moves the reset 0.3 s
// on, so the count keeps rising; timed from the first press it would fall
// back before the third.
TEST_F(InputTest, EachLeftPressPutsTheClickResetOff) {
    const bytes_t press = records::button(1, 1), release = records::button(0, 1);
    std::vector<int64_t> states;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            loop->advance(200ms);
        }
        states.push_back(one(press).click_state);
        one(release);
    }
    EXPECT_EQ(states, (std::vector<int64_t>{1, 2, 3}));
    loop->advance(ControlEventManager::CLICK_RESET - 1ms);
    EXPECT_EQ(one(records::button(1, 3)).click_state, 3);
    loop->advance(1ms);  // 0.3 s after the last left press
    EXPECT_EQ(one(records::button(1, 3)).click_state, 0);
}

TEST_F(InputTest, KeyModifiersCarryIntoLaterMouseEventsUntilTheNextKey) {
    records::modifiers_t command;
    command.command = 1;
    EXPECT_EQ(one(records::key(1, 55, command)).flags, Platform::EVENT_FLAG_COMMAND);
    EXPECT_EQ(one(records::button(1, 1)).flags, Platform::EVENT_FLAG_COMMAND);
    EXPECT_EQ(one(records::move(0, 100, 100, 0, 0)).flags, Platform::EVENT_FLAG_COMMAND);
    EXPECT_EQ(one(records::move(1, 0, 0, 10, 10)).flags, Platform::EVENT_FLAG_COMMAND);
    // Wheels and text never carry flags.
    EXPECT_EQ(one(records::wheel(1, 5)).flags, 0u);
    EXPECT_EQ(one(records::mac_wheel(0, 0, 1, 1)).flags, 0u);
    EXPECT_EQ(one(records::text("a")).flags, 0u);

    EXPECT_EQ(one(records::key(0, 55)).flags, 0u);
    EXPECT_EQ(one(records::button(0, 1)).flags, 0u);
}

TEST_F(InputTest, EachModifierByteSetsItsFlagAndKeypadClearOverridesThem) {
    struct Case {
        uint8_t records::modifiers_t::*field;
        uint64_t flag;
    };
    const Case cases[] = {
        {&records::modifiers_t::caps_lock, 0x10000}, {&records::modifiers_t::shift, 0x20000},
        {&records::modifiers_t::control, 0x40000},   {&records::modifiers_t::option, 0x80000},
        {&records::modifiers_t::command, 0x100000},  {&records::modifiers_t::reserved, 0},
        {&records::modifiers_t::help, 0x400000},     {&records::modifiers_t::fn, 0x800000},
    };
    records::modifiers_t all;
    for (const Case& c : cases) {
        records::modifiers_t one_set;
        one_set.*c.field = 1;
        all.*c.field = 0xFF;
        EXPECT_EQ(one(records::key(1, 0, one_set)).flags, c.flag);
        one_set.*c.field = 0xFE;  // bit 0 clear
        EXPECT_EQ(one(records::key(1, 0, one_set)).flags, 0u);
    }
    EXPECT_EQ(one(records::key(1, 0, all)).flags, 0xDF0000u);  // every modifier, no keypad flag

    const input_event_t clear = one(records::key(1, 71, all));
    EXPECT_EQ(clear.flags, 0x200100u);
    EXPECT_EQ(clear.key_code, 71);
    EXPECT_EQ(one(records::move(0, 0, 0, 0, 0)).flags, 0x200100u);
    EXPECT_EQ(one(records::button(1, 2)).flags, 0x200100u);

    const input_event_t up = one(records::key(0, 0x0131));
    EXPECT_EQ(up.type, Platform::EVENT_KEY_UP);
    EXPECT_EQ(up.key_code, 0x0131);
    EXPECT_EQ(up.tap, Platform::EVENT_TAP_HID);
    EXPECT_TRUE(up.text.empty());
    EXPECT_EQ(one(records::key(0x81, 0x0131)).type, Platform::EVENT_KEY_DOWN);
}

TEST_F(InputTest, AbsoluteMovesSpanTheNamedDisplayFromEdgeToEdge) {
    struct Case {
        uint8_t mode;
        uint16_t x, y, display;
        double expected_x, expected_y;
    };
    const Case cases[] = {
        {0, 0, 0, 0, -0.5, -0.5},
        {0, 65535, 65535, 0, 1919.5, 1079.5},
        {2, 65535, 0, 0, 1919.5, -0.5},
        {0, 32768, 16384, 0, 32768 / 65535.0 * 1920 - 0.5, 16384 / 65535.0 * 1080 - 0.5},
        {0, 0, 0, 1, 1919.5, -0.5},  // the second display starts where the first ends
        {2, 65535, 65535, 1, 3199.5, 719.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " on " << c.display);
        const input_event_t event = one(records::move(c.mode, c.x, c.y, 1000, 1000, c.display));
        EXPECT_EQ(event.type, Platform::EVENT_MOUSE_MOVED);
        EXPECT_DOUBLE_EQ(event.location.x, c.expected_x);
        EXPECT_DOUBLE_EQ(event.location.y, c.expected_y);
        EXPECT_EQ(event.delta_x, 0);
        EXPECT_EQ(event.delta_y, 0);
        EXPECT_DOUBLE_EQ(roles->event_poster->pointer_location().x, c.expected_x);
        EXPECT_DOUBLE_EQ(roles->event_poster->pointer_location().y, c.expected_y);
    }
}

TEST_F(InputTest, RelativeMovesStayAtThePointerAndScaleTheirDeltasRoundingHalvesAway) {
    struct Case {
        int16_t dx, dy;
        uint16_t display;
        int64_t expected_x, expected_y;
    };
    const Case cases[] = {
        {32767, 32767, 0, 1920, 1080},
        {10, 10, 0, 1, 0},
        {1, 1, 0, 0, 0},
        {-1, -1, 0, 0, 0},
        {-10, -31, 0, -1, -1},
        {-32768, -32768, 0, -1920, -1080},
        {32767, 32767, 1, 1280, 720},
    };
    one(records::move(0, 32768, 32768, 0, 0));
    const Platform::point_t at = roles->event_poster->pointer_location();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " on " << c.display);
        const input_event_t event = one(records::move(1, 0, 0, c.dx, c.dy, c.display));
        EXPECT_EQ(event.type, Platform::EVENT_MOUSE_MOVED);
        EXPECT_EQ(event.delta_x, c.expected_x);
        EXPECT_EQ(event.delta_y, c.expected_y);
        EXPECT_DOUBLE_EQ(event.location.x, at.x);
        EXPECT_DOUBLE_EQ(event.location.y, at.y);
    }
}

TEST_F(InputTest, MovesOutsideTheModesOrTheDisplayListPostNothing) {
    const uint64_t before = count();
    EXPECT_TRUE(post(records::move(3, 0, 0, 0, 0)));
    EXPECT_TRUE(post(records::move(0, 0, 0, 0, 0, 2)));  // two displays: index 2 is past the list
    EXPECT_TRUE(post(records::move(1, 0, 0, 5, 5, 65535)));
    EXPECT_EQ(count(), before);
    one(records::move(0, 0, 0, 0, 0, 1));

    const Platform::display_id_t second = roles->display_service->main_display() + 1;
    ASSERT_TRUE(roles->simulation.displays->set_asleep(second, true));  // leaves the active list
    EXPECT_TRUE(post(records::move(0, 0, 0, 0, 0, 1)));
    EXPECT_EQ(count(), before + 1);
}

TEST_F(InputTest, MovesDragWithTheButtonsHeldNow) {
    struct Step {
        bytes_t button;  // empty: none
        Platform::event_type_t move;
        uint32_t move_button;
    };
    const Step steps[] = {
        {{}, Platform::EVENT_MOUSE_MOVED, 0},
        {records::button(1, 1), Platform::EVENT_LEFT_MOUSE_DRAGGED, 0},
        {records::button(1, 3), Platform::EVENT_RIGHT_MOUSE_DRAGGED, 1},
        {records::button(1, 2), Platform::EVENT_OTHER_MOUSE_DRAGGED, 2},
        {records::button(0, 2), Platform::EVENT_RIGHT_MOUSE_DRAGGED, 2},
        {records::button(0, 3), Platform::EVENT_LEFT_MOUSE_DRAGGED, 1},
        {records::button(0, 1), Platform::EVENT_MOUSE_MOVED, 0},
    };
    for (const Step& step : steps) {
        if (!step.button.empty()) {
            one(step.button);
        }
        for (uint8_t mode : {0, 1}) {
            const input_event_t event = one(records::move(mode, 100, 100, 100, 100));
            EXPECT_EQ(event.type, step.move);
            EXPECT_EQ(event.button, step.move_button);
        }
    }
}

TEST_F(InputTest, WheelDirectionsTurnTheFirstOrSecondWheel) {
    struct Case {
        uint8_t direction;
        int32_t wheel1, wheel2;
    };
    const Case cases[] = {{0, -65535, 0}, {1, 65535, 0}, {2, 0, -65535},
                          {3, 0, 65535},  {4, 0, 0},     {255, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.direction));
        const input_event_t event = one(records::wheel(c.direction, 65535));
        EXPECT_EQ(event.type, Platform::EVENT_SCROLL_WHEEL);
        EXPECT_EQ(event.wheel1, c.wheel1);
        EXPECT_EQ(event.wheel2, c.wheel2);
        EXPECT_FALSE(event.phases);
    }
}

TEST_F(InputTest, PreciseWheelsCarryTheirPhasesOnlyIntoAFocusedGroup) {
    struct Case {
        std::string role;
        bool phases;
    };
    for (const Case& c : {Case{"", false}, Case{"AXTextField", false}, Case{"AXGroup", true}}) {
        SCOPED_TRACE(c.role);
        roles->simulation.input->set_focused_element_role(c.role);
        const input_event_t event = one(records::mac_wheel(4, 2, -300, 120));
        EXPECT_EQ(event.type, Platform::EVENT_SCROLL_WHEEL);
        EXPECT_EQ(event.wheel1, 120);
        EXPECT_EQ(event.wheel2, -300);
        EXPECT_EQ(event.phases, c.phases);
        EXPECT_EQ(event.scroll_phase, c.phases ? 4 : 0);
        EXPECT_EQ(event.momentum_phase, c.phases ? 2 : 0);
    }
}

TEST_F(InputTest, TextIsPostedAsUtf16KeyDownOnTheSessionTap) {
    struct Case {
        bytes_t record;
        std::u16string text;
    };
    const Case cases[] = {
        {records::text("hello"), u"hello"},
        {records::text("h\xC3\xA9"), u"h\u00e9"},
        {records::text("\xF0\x9F\x98\x80!"), u"\xD83D\xDE00!"},  // a surrogate pair
        {records::text(""), u""},
        {records::text("abc", 10), u"abc"},  // the length passes the record's end
        {records::text("abcdef", 3), u"abc"},
        {records::text(std::string("ab\0cd", 5)), u"ab"},
        {records::text("\xC0\xAF"), u""},          // overlong
        {records::text("\xED\xA0\x80"), u""},      // an encoded surrogate
        {records::text("\xF4\x90\x80\x80"), u""},  // past U+10FFFF
        {records::text("a\xE2\x82"), u""},         // cut short
        {records::text("\xFF"), u""},
    };
    records::modifiers_t shift;
    shift.shift = 1;
    one(records::key(1, 56, shift));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record.begin() + 4, c.record.end()));
        const input_event_t event = one(c.record);
        EXPECT_EQ(event.type, Platform::EVENT_KEY_DOWN);
        EXPECT_EQ(event.tap, Platform::EVENT_TAP_SESSION);
        EXPECT_EQ(event.key_code, 0);
        EXPECT_EQ(event.flags, 0u);
        EXPECT_TRUE(event.text == c.text);
    }
    loop->stop();  // text waits for the main loop; a stopped one posts nothing
    const uint64_t before = count();
    EXPECT_TRUE(post(records::text("x")));
    EXPECT_EQ(count(), before);
}

TEST_F(InputTest, OnlyButtonAndKeyEventsPublishTheirTime) {
    struct Case {
        bytes_t record;
        bool publishes;
    };
    const Case cases[] = {
        {records::button(1, 1), true},
        {records::button(0, 3), true},
        {records::button(1, 2), true},
        {records::key(1, 4), true},
        {records::key(0, 71), true},
        {records::move(0, 5, 5, 0, 0), false},
        {records::move(1, 0, 0, 5, 5), false},
        {records::wheel(0, 5), false},
        {records::mac_wheel(0, 0, 5, 5), false},
        {records::text("t"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.record[0]));
        set_published(7);
        const int64_t before = now_ms();
        one(c.record);
        const int64_t after = now_ms();
        if (c.publishes) {
            EXPECT_GE(published(), before);
            EXPECT_LE(published(), after);
        } else {
            EXPECT_EQ(published(), 7);
        }
    }
}

TEST_F(InputTest, WithoutTheSharedMemoryInputStillPosts) {
    events.reset(new ControlEventManager(controlEventRoles(*roles), nullptr, "/not/a/valid/name"));
    events->initShm();
    ASSERT_EQ(events->sharedData(), nullptr);
    one(records::button(1, 1));
    one(records::key(1, 4));
    EXPECT_TRUE(post(records::move(0, 0, 0, 0, 0)));  // no display list: nothing posted
}

// Records from several session threads at once, with text waiting for a real
// main loop and click resets firing on it.
TEST_F(SharedMemoryTest, RecordsFromSeveralThreadsAllPost) {
    std::shared_ptr<Platform::MainLoop> main_loop = roles->main_loop;
    LoopThread running(main_loop);
    ControlEventManager events(
        controlEventRoles(*roles),
        [](uint32_t index, Platform::display_id_t& display) {
            display = 1;
            return index == 0;
        },
        name);
    events.initShm();
    records::modifiers_t shift;
    shift.shift = 1;
    const std::vector<bytes_t> round = {records::button(1, 1),        records::move(0, 100, 100, 0, 0),
                                        records::button(0, 1),        records::key(1, 56, shift),
                                        records::move(1, 0, 0, 9, 9), records::key(0, 56),
                                        records::text("x"),           records::mac_wheel(0, 0, 1, 1)};
    const int threads = 4, rounds = 100;
    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                for (const bytes_t& record : round) {
                    refused += events.postRecord(record.data(), record.size()) ? 0 : 1;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(r % 7 == 0 ? 400 : 0));
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(roles->simulation.input->posted_count(), uint64_t(threads * rounds * round.size()));
    for (const input_event_t& event : roles->simulation.input->posted()) {
        EXPECT_TRUE(event.flags == 0 || event.flags == Platform::EVENT_FLAG_SHIFT);
        if (event.type == Platform::EVENT_LEFT_MOUSE_DOWN) {
            EXPECT_GE(event.click_state, 1);
        }
    }
}

// On the machine's own desktop, here an X server of the test's own, records
// move the pointer and press the buttons the server knows.
TEST(DesktopInputRecords, MovesAndButtonsReachTheXServer) {
    PrivateXServer server;
    ASSERT_TRUE(server.started()) << "no private X server for the desktop backend: " << server.error();
    Platform::Settings settings;
    settings.backend = Platform::DESKTOP_BACKEND;
    settings.x_display = server.name();
    std::string error;
    std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
    ASSERT_TRUE(roles) << error;
    ControlEventManager events(controlEventRoles(*roles), display_list(*roles->display_service));
    Platform::EventPoster& poster = *roles->event_poster;
    auto post = [&events](const bytes_t& record) { return events.postRecord(record.data(), record.size()); };

    ASSERT_TRUE(post(records::move(0, 32768, 16384, 0, 0)));  // on 1280x720: (639.5, 179.5)
    EXPECT_EQ(poster.pointer_location().x, 639);
    EXPECT_EQ(poster.pointer_location().y, 179);
    ASSERT_TRUE(post(records::button(1, 1)));
    EXPECT_TRUE(poster.button_pressed(Platform::POINTER_BUTTON_LEFT));
    ASSERT_TRUE(post(records::move(1, 0, 0, 3277, -1638, 0)));  // a tenth of the width, a twentieth up
    EXPECT_EQ(poster.pointer_location().x, 639 + 128);
    EXPECT_EQ(poster.pointer_location().y, 179 - 36);
    ASSERT_TRUE(post(records::button(0, 1)));
    EXPECT_FALSE(poster.button_pressed(Platform::POINTER_BUTTON_LEFT));
    ASSERT_TRUE(post(records::button(1, 3)));
    EXPECT_TRUE(poster.button_pressed(Platform::POINTER_BUTTON_RIGHT));
    ASSERT_TRUE(post(records::button(0, 3)));
    EXPECT_FALSE(poster.button_pressed(Platform::POINTER_BUTTON_RIGHT));
}

}  // namespace
