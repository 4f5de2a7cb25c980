// test-labels: tsan
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "platform/testing/input_events.h"

namespace {

using Platform::input_event_t;

// Runs the same checks against each backend the test parameter names, so every backend has to keep
// the pointer and button rules below.
class EventPosterContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        driver = BackendDriver::start(GetParam());
        // ASSERT_TRUE in SetUp ends the test before its body runs when the backend cannot start,
        // so poster is never used while null.
        ASSERT_TRUE(driver);
        poster = driver->roles().event_poster.get();
    }

    std::unique_ptr<BackendDriver> driver;
    // Borrowed from the driver's roles, so it is only valid while driver is held.
    Platform::EventPoster* poster = nullptr;
};

TEST_P(EventPosterContract, ThePointerStartsAtTheMainDisplaysCentreAndGoesWhereMouseEventsAre) {
    // The pointer is expected at (640, 360) before any event is posted.
    EXPECT_DOUBLE_EQ(poster->pointer_location().x, 640);
    EXPECT_DOUBLE_EQ(poster->pointer_location().y, 360);
    // Every mouse type that carries a location; each is expected to move the pointer.
    const Platform::event_type_t moving[] = {
        Platform::EVENT_LEFT_MOUSE_DOWN,     Platform::EVENT_LEFT_MOUSE_UP,
        Platform::EVENT_RIGHT_MOUSE_DOWN,    Platform::EVENT_RIGHT_MOUSE_UP,
        Platform::EVENT_MOUSE_MOVED,         Platform::EVENT_LEFT_MOUSE_DRAGGED,
        Platform::EVENT_RIGHT_MOUSE_DRAGGED, Platform::EVENT_OTHER_MOUSE_DOWN,
        Platform::EVENT_OTHER_MOUSE_UP,      Platform::EVENT_OTHER_MOUSE_DRAGGED,
    };
    double x = 0;
    for (Platform::event_type_t type : moving) {
        // Each event goes to a new point: x steps 100, 200, ... 1000 and y = 710 - x/2, so the
        // first lands at (100, 660) and the last at (1000, 210). A type that left the pointer
        // alone would then fail against the stale value.
        x += 100;
        poster->post(mouse(type, x, 710 - x / 2));
        EXPECT_DOUBLE_EQ(poster->pointer_location().x, x) << type;
        EXPECT_DOUBLE_EQ(poster->pointer_location().y, 710 - x / 2) << type;
    }
    // Key, scroll and null events posted at (1, 1) must leave the pointer where the last mouse
    // event put it, at x = 1000.
    for (Platform::event_type_t type : {Platform::EVENT_KEY_DOWN, Platform::EVENT_KEY_UP,
                                        Platform::EVENT_SCROLL_WHEEL, Platform::EVENT_NULL}) {
        poster->post(mouse(type, 1, 1));
        EXPECT_DOUBLE_EQ(poster->pointer_location().x, x) << type;
    }
}

TEST_P(EventPosterContract, DownAndUpEventsHoldAndLetGoOfTheirButton) {
    struct Step {
        Platform::event_type_t type;
        uint32_t button;   // the event's button field
        uint32_t checked;  // the button looked at afterwards
        bool held;
    };
    // Left and right types ignore the button field (7 with a left down still holds button 0),
    // while other types use it, and button 32 is never held. The drag must not release the left
    // button, and the ups come in reverse order so each release is checked while the others are
    // still held.
    const Step steps[] = {
        {Platform::EVENT_LEFT_MOUSE_DOWN, 7, 0, true},  // left and right events name their button by type
        {Platform::EVENT_RIGHT_MOUSE_DOWN, 0, 1, true},
        {Platform::EVENT_OTHER_MOUSE_DOWN, 2, 2, true},
        {Platform::EVENT_OTHER_MOUSE_DOWN, 4, 4, true},
        {Platform::EVENT_OTHER_MOUSE_DOWN, 32, 32, false},  // past the last button
        {Platform::EVENT_LEFT_MOUSE_DRAGGED, 0, 0, true},
        {Platform::EVENT_OTHER_MOUSE_UP, 4, 4, false},
        {Platform::EVENT_OTHER_MOUSE_UP, 2, 2, false},
        {Platform::EVENT_RIGHT_MOUSE_UP, 0, 1, false},
        {Platform::EVENT_LEFT_MOUSE_UP, 0, 0, false},
    };
    EXPECT_FALSE(poster->button_pressed(0));
    for (const Step& step : steps) {
        poster->post(mouse(step.type, 10, 10, step.button));
        EXPECT_EQ(poster->button_pressed(step.checked), step.held) << step.type << " " << step.button;
    }
    // Checks well past 32 so that no button, including an out-of-range one, is left held.
    for (uint32_t button = 0; button < 40; ++button) {
        EXPECT_FALSE(poster->button_pressed(button)) << button;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, EventPosterContract, ::testing::ValuesIn(backends_here()));

// What the simulated machine shows of its input.
class SimulatedInput : public ::testing::Test {
protected:
    void SetUp() override {
        // Built straight from the simulated backend, without a driver, because these tests reach
        // the simulation's own view of input.
        roles = make_roles(Platform::SIMULATED_BACKEND);
        ASSERT_TRUE(roles);
        poster = roles->event_poster.get();
        input = roles->simulation.input.get();
    }

    std::unique_ptr<Platform::Roles> roles;
    Platform::EventPoster* poster = nullptr;
    Platform::InputSimulation* input = nullptr;
};

TEST_F(SimulatedInput, FractionalLocationsAreKeptAndPostedInputMovesThePointerTheScreenDraws) {
    poster->post(mouse(Platform::EVENT_MOUSE_MOVED, 100.5, 200.25));
    EXPECT_DOUBLE_EQ(poster->pointer_location().x, 100.5);
    EXPECT_DOUBLE_EQ(poster->pointer_location().y, 200.25);
    // The simulation's pointer, which the simulated screen draws, has to agree with the poster.
    EXPECT_DOUBLE_EQ(roles->simulation.pointer->location().x, 100.5);
}

TEST_F(SimulatedInput, EveryEventIsKeptWholeInOrderUpToTheLimit) {
    input_event_t full;
    // Each field gets a non-default value, so a field dropped or reset on the way to the
    // simulation would show in the comparisons below.
    full.type = Platform::EVENT_KEY_DOWN;
    full.tap = Platform::EVENT_TAP_SESSION;
    full.flags = Platform::EVENT_FLAG_SHIFT;
    full.location = {1.5, -2.5};
    full.button = 2;
    full.click_state = 3;
    full.delta_x = -4;
    full.delta_y = 5;
    full.wheel1 = -6;
    full.wheel2 = 7;
    full.phases = true;
    full.scroll_phase = 8;
    full.momentum_phase = 9;
    full.key_code = 10;
    full.text = u"\xD83D\xDE00";
    poster->post(full);
    ASSERT_EQ(input->posted().size(), 1u);
    const input_event_t kept = input->posted()[0];
    EXPECT_EQ(kept.type, full.type);
    EXPECT_EQ(kept.tap, full.tap);
    EXPECT_EQ(kept.flags, full.flags);
    EXPECT_EQ(kept.location.x, full.location.x);
    EXPECT_EQ(kept.location.y, full.location.y);
    EXPECT_EQ(kept.button, full.button);
    EXPECT_EQ(kept.click_state, full.click_state);
    EXPECT_EQ(kept.delta_x, full.delta_x);
    EXPECT_EQ(kept.delta_y, full.delta_y);
    EXPECT_EQ(kept.wheel1, full.wheel1);
    EXPECT_EQ(kept.wheel2, full.wheel2);
    EXPECT_EQ(kept.phases, full.phases);
    EXPECT_EQ(kept.scroll_phase, full.scroll_phase);
    EXPECT_EQ(kept.momentum_phase, full.momentum_phase);
    EXPECT_EQ(kept.key_code, full.key_code);
    EXPECT_TRUE(kept.text == full.text);

    const size_t limit = Platform::InputSimulation::KEPT_EVENTS;
    // Starting at 1, with the full event already kept, fills the list to exactly limit events.
    // Each later event is tagged with click_state i so their order can be checked.
    for (size_t i = 1; i < limit; ++i) {
        input_event_t event;
        event.click_state = static_cast<int64_t>(i);
        poster->post(event);
    }
    EXPECT_EQ(input->posted().size(), limit);  // at the limit all are kept
    EXPECT_EQ(input->posted().front().type, Platform::EVENT_KEY_DOWN);
    input_event_t past;
    past.click_state = -1;
    poster->post(past);
    const std::vector<input_event_t> posted = input->posted();
    ASSERT_EQ(posted.size(), limit);  // past it the oldest goes
    // The full key-down was the oldest and is gone, so the front is the event tagged 1 and the
    // back is the one just posted.
    EXPECT_EQ(posted.front().click_state, 1);
    EXPECT_EQ(posted.back().click_state, -1);
    // posted_count counts every post, including the one that fell out of the kept list.
    EXPECT_EQ(input->posted_count(), limit + 1);
}

TEST_F(SimulatedInput, TheFocusedElementTellsTheRoleTheSimulationSets) {
    std::string role = "unchanged";
    // With no role set, the call returns false and leaves its argument as it was.
    EXPECT_FALSE(poster->focused_element_role(role));
    EXPECT_EQ(role, "unchanged");
    input->set_focused_element_role("AXGroup");
    ASSERT_TRUE(poster->focused_element_role(role));
    EXPECT_EQ(role, "AXGroup");
    // Setting an empty role reads back as no role at all.
    input->set_focused_element_role("");
    EXPECT_FALSE(poster->focused_element_role(role));
}

TEST_F(SimulatedInput, AfterPostsFromSeveralThreadsThePointerIsWhereTheLastEventIs) {
    // 4 threads of 500 posts make 2000 events, and the size check below needs all of them kept.
    const int threads = 4, per_thread = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Odd i posts a left down and even i a left up at (t, i), so whichever event comes
                // last decides both the pointer and button 0.
                poster->post(
                    mouse(i % 2 ? Platform::EVENT_LEFT_MOUSE_DOWN : Platform::EVENT_LEFT_MOUSE_UP, t, i));
                // These reads race the posts so that a thread checker sees concurrent access to
                // the poster's state.
                poster->pointer_location();
                poster->button_pressed(0);
            }
        });
    }
    for (std::thread& thread : posters) {
        thread.join();
    }
    const std::vector<input_event_t> posted = input->posted();
    ASSERT_EQ(posted.size(), size_t(threads * per_thread));
    EXPECT_DOUBLE_EQ(poster->pointer_location().x, posted.back().location.x);
    EXPECT_DOUBLE_EQ(poster->pointer_location().y, posted.back().location.y);
    EXPECT_EQ(poster->button_pressed(0), posted.back().type == Platform::EVENT_LEFT_MOUSE_DOWN);
}

// Builds a key event with only its type, key code and modifier flags set.
input_event_t key(Platform::event_type_t type, uint16_t key_code, uint64_t flags) {
    input_event_t event;
    event.type = type;
    event.key_code = key_code;
    event.flags = flags;
    return event;
}

// Builds a key-down that carries text and no key code.
input_event_t typed(const std::u16string& text) {
    input_event_t event;
    event.type = Platform::EVENT_KEY_DOWN;
    event.text = text;
    return event;
}

TEST(SimulatedTextField, TypedTextIsCopiedAndThePasteboardsTextPastedOnlyWithCommandDown) {
    std::unique_ptr<Platform::Roles> roles = make_roles(Platform::SIMULATED_BACKEND);
    ASSERT_TRUE(roles);
    Platform::EventPoster& poster = *roles->event_poster;
    Platform::Pasteboard& pasteboard = *roles->pasteboard;
    const uint64_t command = Platform::EVENT_FLAG_COMMAND;
    const uint16_t c = 8, v = 9;
    // Reads the pasteboard text, or "(none)" when there is none, so a missing text fails as a
    // plain mismatch.
    auto text = [&] {
        std::string value;
        return pasteboard.text(value) ? value : "(none)";
    };

    poster.post(typed(u"h\u00e9 "));
    // Control instead of command, a key up, and the key code after v each fall short of a copy or
    // a paste, so the pasteboard must not change.
    for (const input_event_t& not_a_copy :
         {key(Platform::EVENT_KEY_DOWN, c, Platform::EVENT_FLAG_CONTROL),
          key(Platform::EVENT_KEY_UP, c, command), key(Platform::EVENT_KEY_DOWN, v + 1, command)}) {
        poster.post(not_a_copy);
    }
    EXPECT_EQ(pasteboard.change_count(), 0);
    // Command held with a c key-down copies the text typed into the field.
    poster.post(key(Platform::EVENT_KEY_DOWN, c, command));
    EXPECT_EQ(text(), "h\xC3\xA9 ");
    EXPECT_EQ(pasteboard.change_count(), 1);  // as another application's copy

    roles->simulation.pasteboard->copy_text("\xF0\x9F\x98\x80!");
    // Command held with a v key-down pastes the pasteboard text at the end of the field.
    poster.post(key(Platform::EVENT_KEY_DOWN, v, command));
    roles->simulation.pasteboard->copy_image();  // no text: pastes nothing
    poster.post(key(Platform::EVENT_KEY_DOWN, v, command));
    poster.post(key(Platform::EVENT_KEY_DOWN, c, command));
    // The field now holds the typed text with the one real paste appended; the two simulated
    // copies and the two command-c presses make the four changes, so pastes leave the count alone.
    EXPECT_EQ(text(), "h\xC3\xA9 \xF0\x9F\x98\x80!");
    EXPECT_EQ(pasteboard.change_count(), 4);
}

}  // namespace
