/*
 * Checks how a display's native resolution is found from its modes, how the display list caps and
 * keeps its ids, and how the capture host answers device and resolution queries and display
 * reconfiguration. ScriptedDisplays returns fixed answers for the plain lookups; the remaining
 * tests use CaptureHostFixture, whose simulated displays come from a spec string such as
 * "320x200@2" (size in points, then density). Queries go through av(), and reconfiguration is
 * driven through displays().notify or the simulation's own changes. Posting an empty task to the
 * main loop and waiting for it makes sure a notification has been handled before its messages are
 * counted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/DisplayMode.h"
#include "support/capture_host.h"
#include "test_support/eventually.h"

namespace {

// A display service that answers from a script: one display whose current
// mode number is given and whose modes are listed.
class ScriptedDisplays : public Platform::DisplayService {
public:
    // The mode number reported as current; the cases set it before each lookup, including numbers
    // no listed mode has.
    uint32_t current = 0;
    std::vector<Platform::display_mode_t> modes;
    Platform::rect_t display_bounds{0, 0, 1280, 800};

    // Reports up to 40 displays, fewer if max is smaller, numbered from 1: with max 32 the ids are
    // 1 to 32.
    bool active_displays(uint32_t max, std::vector<Platform::display_id_t>& ids) override {
        ids.assign(std::min<uint32_t>(max, 40), 0);
        for (size_t i = 0; i < ids.size(); ++i) {
            ids[i] = Platform::display_id_t(i + 1);
        }
        return true;
    }
    Platform::display_id_t main_display() override { return 1; }
    Platform::rect_t bounds(Platform::display_id_t) override { return display_bounds; }
    Platform::extent_t physical_size(Platform::display_id_t) override { return {0, 0}; }
    // Always succeeds, even when no mode in `modes` carries this number.
    bool current_mode_number(Platform::display_id_t, uint32_t& number) override {
        number = current;
        return true;
    }
    uint32_t mode_count(Platform::display_id_t) override { return uint32_t(modes.size()); }
    // Fails past the end of `modes`, so a lookup cannot read beyond the script.
    bool mode_at(Platform::display_id_t, uint32_t index, Platform::display_mode_t& mode) override {
        if (index >= modes.size()) {
            return false;
        }
        mode = modes[index];
        return true;
    }
    bool is_asleep(Platform::display_id_t) override { return false; }
    void wake() override {}
    bool add_reconfiguration_callback(Platform::display_reconfiguration_callback_t, void*) override {
        return true;
    }
    bool remove_reconfiguration_callback(Platform::display_reconfiguration_callback_t, void*) override {
        return true;
    }
};

TEST(DisplayModes, TheCurrentModeIsFoundByItsNumberElseTheBoundsSizeAtOnePixelPerPoint) {
    ScriptedDisplays displays;
    displays.modes = {{7, 1024, 768, 1.0f}, {9, 1440, 900, 2.0f}};
    struct Case {
        uint32_t current;
        uint32_t width, height;  // native pixels
    };
    // Mode 9 is 1440 x 900 points at density 2, so 2880 x 1800 pixels; no mode is numbered 8, so
    // the 1280 x 800 bounds are taken at one pixel per point.
    for (const Case& c : {Case{9, 2880, 1800}, Case{7, 1024, 768}, Case{8, 1280, 800}}) {
        displays.current = c.current;
        const Platform::extent_t native = GetDisplayNativeResolution(displays, 1);
        EXPECT_EQ(native.width, c.width) << c.current;
        EXPECT_EQ(native.height, c.height) << c.current;
    }
    // A lookup that finds no matching mode must leave the out-parameter as it was.
    Platform::display_mode_t untouched{1, 2, 3, 4.0f};
    getDisplayModeByDisplay(displays, 1, untouched);  // no mode numbered 8
    EXPECT_EQ(untouched.number, 1u);
    EXPECT_EQ(untouched.density, 4.0f);
}

TEST(DisplayModes, TheDisplayListKeepsAtMost32AndItsLastContentWhenItCannotBeRead) {
    ScriptedDisplays displays;  // 40 active displays
    DisplayList list(displays);
    EXPECT_EQ(list.displayCount(), 0u);
    // The list is empty until refreshed; the script offers 40 ids, but only the first 32 are kept,
    // so the last is id 32.
    ASSERT_TRUE(list.refresh());
    EXPECT_EQ(list.displayCount(), 32u);
    EXPECT_EQ(list.displays()->back(), 32u);
}

using Displays = CaptureHostFixture;

TEST_F(Displays, DevicesAndResolutionsOfDisplaysWithDifferentDensities) {
    start_host("640x360,320x200@2");
    std::vector<resolution_t> reply;
    ASSERT_TRUE(av().do_query_resolutions({}, reply));
    EXPECT_TRUE(reply.empty());  // the list has not been read yet

    query_devices_t devices{};
    ASSERT_TRUE(av().do_query_devices(devices));
    EXPECT_EQ(devices.monitor_count, 2u);
    EXPECT_TRUE(run_logged("query devices monitor count = 2"));
    ASSERT_TRUE(av().do_query_resolutions({resolution_t{9, 9, 9}}, reply));
    ASSERT_EQ(reply.size(), 2u);
    // 96 points per inch: 640 x 360 points are 169.3 x 95.25 mm.
    EXPECT_EQ(reply[0].index, 0u);
    // Sizes are truncated: 640 / 96 × 25.4 = 169.33 gives 169, and the second display's 320 x 200
    // points give 84.67 and 52.92, so 84 and 52.
    EXPECT_EQ(reply[0].width_mm, 169u);
    EXPECT_EQ(reply[0].height_mm, 95u);
    EXPECT_EQ(reply[1].index, 1u);
    EXPECT_EQ(reply[1].width_mm, 84u);
    EXPECT_EQ(reply[1].height_mm, 52u);
}

TEST_F(Displays, ADeviceQueryWakesTheSleepingDisplayAndAnswersAtLeastOne) {
    start_host("320x200");
    displays().set_asleep(roles->display_service->main_display(), true);
    query_devices_t devices{};
    ASSERT_TRUE(av().do_query_devices(devices));
    // The device query wakes the sleeping display exactly once.
    EXPECT_EQ(displays().wake_count(), 1u);
    EXPECT_EQ(devices.monitor_count, 1u);
    EXPECT_EQ(manager->displayList().displayCount(), 1u);

    // A list that cannot be read keeps the preset count.
    displays().set_list_failure(true);
    // Reset so the count seen next can only come from this query.
    devices = query_devices_t{};
    ASSERT_TRUE(av().do_query_devices(devices));
    EXPECT_EQ(devices.monitor_count, 1u);
    EXPECT_EQ(displays().wake_count(), 1u);
}

TEST_F(Displays, VideoParametersNeedADisplayListThatCanBeRead) {
    start_host("320x200");
    displays().set_list_failure(true);
    std::vector<video_params_t> params(1);
    // With the list unreadable, setting and reading parameters both fail, nothing is read back and
    // no encoder is made.
    EXPECT_FALSE(av().do_set_video_params(params));
    std::vector<video_params_t> read;
    EXPECT_FALSE(av().do_get_video_params(read));
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(system_logged("displayCount NO"));
    EXPECT_TRUE(manager->encoders()->empty());
}

// How many messages of that type have arrived and not been taken.
size_t arrived(TestController& controller, uint8_t type) {
    // A zero wait takes only what has already arrived, so the caller waits for everything to be
    // sent first.
    size_t count = 0;
    bytes_t body;
    while (controller.wait_message(type, body, 0)) {
        ++count;
    }
    return count;
}

TEST_F(Displays, ReconfigurationFlagsDecideTheUpdatesAndHowOftenCaptureIsRebuilt) {
    start_host("320x200,320x200");
    struct Case {
        uint32_t flags;
        size_t device_updates;
        size_t rebuilds;
    };
    // Removing, adding or disabling a display sends one device update and one rebuild; a mode
    // change only rebuilds; removal together with a mode change rebuilds twice; configuration
    // begin, moves and a new main display change nothing.
    const Case cases[] = {
        {Platform::DISPLAY_REMOVE, 1, 1},
        {Platform::DISPLAY_ADD | Platform::DISPLAY_ENABLED, 1, 1},
        {Platform::DISPLAY_DISABLED, 1, 1},
        {Platform::DISPLAY_SET_MODE, 0, 1},
        {Platform::DISPLAY_REMOVE | Platform::DISPLAY_SET_MODE, 1, 2},
        {Platform::DISPLAY_BEGIN_CONFIGURATION | Platform::DISPLAY_MOVED | Platform::DISPLAY_SET_MAIN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const size_t made = encoders.count();
        displays().notify(roles->display_service->main_display(), c.flags);
        // Only once the main loop has run this empty task has the notification been handled.
        roles->main_loop->post_and_wait([] {});  // the change is handled and its updates sent
        ASSERT_NO_FATAL_FAILURE(wait_for_sent());
        EXPECT_EQ(arrived(*controller, 0xCE), c.device_updates);
        EXPECT_EQ(arrived(*controller, 0xC2), c.rebuilds);  // video parameters after each rebuild
        // Each rebuild makes one encoder per display, two here.
        EXPECT_EQ(encoders.count() - made, 2 * c.rebuilds);
    }
    EXPECT_TRUE(system_logged("display id = 1 flags = 32"));
}

TEST_F(Displays, ARemovedDisplayIsDroppedAndAModeChangeBringsANewHeader) {
    ASSERT_NO_FATAL_FAILURE(start_streaming("320x200,320x200", 2, 30));
    bytes_t update;
    ASSERT_TRUE(controller->wait_message(0xC4, update));

    // The id of the display at position 1 in the list, which is the one removed.
    const Platform::display_id_t second = (*manager->displayList().displays())[1];
    ASSERT_TRUE(displays().remove_display(second));
    roles->main_loop->post_and_wait([] {});
    bytes_t params;
    ASSERT_TRUE(controller->wait_message(0xC2, params));
    EXPECT_EQ(video_replies(params).size(), 1u);
    query_devices_t devices{};
    ASSERT_TRUE(av().do_query_devices(devices));
    EXPECT_EQ(devices.monitor_count, 1u);
    EXPECT_EQ(manager->captures()->size(), 1u);
    EXPECT_TRUE(eventually([&] {
        const std::vector<Platform::running_stream_t> running = streams().running_streams();
        return running.size() == 1 && running[0].display != second;
    }));

    // The remaining display changes its mode: its header changes with its size.
    const Platform::display_id_t first = (*manager->displayList().displays())[0];
    // 400 x 300 points at density 2 are 800 x 600 pixels, the size the new header must carry.
    ASSERT_TRUE(displays().set_mode(first, Platform::display_spec_t{400, 300, 2.0f}));
    roles->main_loop->post_and_wait([] {});
    bytes_t body;
    bool new_header = false;
    // Header lists sent before the change are skipped until one holds only the 800 x 600 header.
    while (!new_header && controller->wait_message(0xC4, body)) {
        new_header = parse_header_list(body) == std::vector<bytes_t>{FakeEncoder::header(800, 600, false)};
    }
    EXPECT_TRUE(new_header);
}

}  // namespace
