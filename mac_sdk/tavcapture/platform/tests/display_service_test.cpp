// test-labels: tsan
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/eventually.h"
#include "test_support/wait_limits.h"

namespace {

using Platform::display_id_t;
using notice_t = std::pair<display_id_t, uint32_t>;

const uint32_t BEGIN = Platform::DISPLAY_BEGIN_CONFIGURATION;

// Records the notices a display service sends, and what the service
// reported as the notice's display's left edge when it arrived.
struct NoticeRecorder {
    // Set this before registering on_change, which reads through it.
    Platform::DisplayService* service = nullptr;
    std::mutex mutex;
    std::vector<notice_t> notices;
    std::vector<double> origins;

    static void on_change(display_id_t display, uint32_t flags, void* user) {
        auto* self = static_cast<NoticeRecorder*>(user);
        // The bounds are read before taking the recorder's lock, so the service is never entered
        // while that lock is held.
        const double x = self->service->bounds(display).x;  // calling back in is allowed
        std::lock_guard<std::mutex> lock(self->mutex);
        self->notices.emplace_back(display, flags);
        self->origins.push_back(x);
    }
    std::vector<notice_t> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<notice_t> result;
        // Swapping empties the notices in one step under the lock. Origins are dropped too, so
        // tests read them before calling take().
        result.swap(notices);
        origins.clear();
        return result;
    }
};

// The display's current mode is among its modes with that size and one
// pixel per point; no mode lies past the last, and unknown displays have none.
void expect_current_mode(Platform::DisplayService& service, display_id_t id, uint32_t width,
                         uint32_t height) {
    // The current mode is found by walking indices 0 to mode_count−1 with mode_at, matching on the
    // mode number.
    uint32_t current = 0;
    ASSERT_TRUE(service.current_mode_number(id, current));
    bool found = false;
    for (uint32_t i = 0; i < service.mode_count(id); ++i) {
        Platform::display_mode_t mode{};
        ASSERT_TRUE(service.mode_at(id, i, mode));
        if (mode.number == current) {
            found = true;
            EXPECT_EQ(mode.width, width);
            EXPECT_EQ(mode.height, height);
            EXPECT_EQ(mode.density, 1.0f);
        }
    }
    EXPECT_TRUE(found);
    Platform::display_mode_t untouched{};
    // The index mode_count is one past the last mode and must fail.
    EXPECT_FALSE(service.mode_at(id, service.mode_count(id), untouched));
    // 12345 is used as a display id that no service knows.
    EXPECT_FALSE(service.mode_at(12345, 0, untouched));
    EXPECT_EQ(service.bounds(12345).width, 0);
}

// Waits for notices that may come from another thread.
bool wait_notices(NoticeRecorder& recorder, size_t count) {
    // This succeeds once at least `count` notices are there. Callers check for extra notices
    // separately.
    return eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.notices.size() >= count;
    });
}

class DisplayServiceContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The parameter names the backend to drive, and each backend in backends_here() runs the
        // whole suite.
        driver = BackendDriver::start(GetParam());
        ASSERT_TRUE(driver);
        service = driver->roles().display_service.get();
        // The recorder needs the service so that its callback can query bounds.
        recorder.service = service;
    }

    std::unique_ptr<BackendDriver> driver;
    Platform::DisplayService* service = nullptr;
    NoticeRecorder recorder;
};

TEST_P(DisplayServiceContract, TheDisplayHasItsModeSizeAndIsAwake) {
    std::vector<display_id_t> ids;
    ASSERT_TRUE(service->active_displays(32, ids));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(service->main_display(), ids[0]);
    const Platform::rect_t bounds = service->bounds(ids[0]);
    EXPECT_EQ(bounds.x, 0);
    EXPECT_EQ(bounds.y, 0);
    EXPECT_EQ(bounds.width, 1280);
    EXPECT_EQ(bounds.height, 720);
    EXPECT_GT(service->physical_size(ids[0]).width, 0);
    EXPECT_GT(service->physical_size(ids[0]).height, 0);

    expect_current_mode(*service, ids[0], 1280, 720);

    EXPECT_FALSE(service->is_asleep(ids[0]));
    // Waking displays that are awake leaves them awake and the list unchanged.
    service->wake();
    EXPECT_FALSE(service->is_asleep(ids[0]));
    ASSERT_TRUE(service->active_displays(32, ids));
    EXPECT_EQ(ids.size(), 1u);
}

TEST_P(DisplayServiceContract, AModeChangeIsToldAsSetModeAfterABeginNoticeToEachCallbackOnce) {
    const display_id_t main = service->main_display();
    ASSERT_TRUE(service->add_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    // The same callback and user pointer cannot be registered twice.
    EXPECT_FALSE(service->add_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    ASSERT_TRUE(driver->set_main_size(800, 600));
    ASSERT_TRUE(wait_notices(recorder, 2));
    // The pause gives any extra or duplicate notice time to arrive before the exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200)));  // nothing more follows
    EXPECT_EQ(recorder.take(),
              (std::vector<notice_t>{{main, BEGIN}, {main, uint32_t(Platform::DISPLAY_SET_MODE)}}));
    EXPECT_EQ(service->bounds(main).width, 800);
    EXPECT_EQ(service->bounds(main).height, 600);

    ASSERT_TRUE(service->remove_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    EXPECT_FALSE(service->remove_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    ASSERT_TRUE(driver->set_main_size(640, 480));
    // The change still happens after the callback is removed; only the notices stop.
    EXPECT_TRUE(eventually([&] { return service->bounds(main).width == 640; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200)));
    EXPECT_TRUE(recorder.take().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, DisplayServiceContract, ::testing::ValuesIn(backends_here()));

// What only the simulated machine can do: several displays, asleep, added,
// removed, and a list that cannot be read.
class SimulatedDisplays : public ::testing::Test {
protected:
    void start(const std::string& displays) {
        // An empty display setting gives the default layout.
        roles = make_roles(Platform::SIMULATED_BACKEND, nullptr, displays);
        ASSERT_TRUE(roles);
        service = roles->display_service.get();
        simulation = roles->simulation.displays.get();
        recorder.service = service;
    }

    std::vector<display_id_t> active(uint32_t max = 32) {
        std::vector<display_id_t> ids;
        EXPECT_TRUE(service->active_displays(max, ids));
        return ids;
    }

    std::unique_ptr<Platform::Roles> roles;
    Platform::DisplayService* service = nullptr;
    Platform::DisplaySimulation* simulation = nullptr;
    NoticeRecorder recorder;
};

TEST_F(SimulatedDisplays, DefaultIsOneFullHdDisplayWithItsModeAndSize) {
    start("");
    const std::vector<display_id_t> ids = active();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(service->main_display(), ids[0]);
    const Platform::rect_t bounds = service->bounds(ids[0]);
    EXPECT_EQ(bounds.x, 0);
    EXPECT_EQ(bounds.y, 0);
    EXPECT_EQ(bounds.width, 1920);
    EXPECT_EQ(bounds.height, 1080);
    const Platform::extent_t size = service->physical_size(ids[0]);
    // These sizes work out to the same size per pixel both ways: 508/1920 = 285.75/1080.
    EXPECT_DOUBLE_EQ(size.width, 508.0);
    EXPECT_DOUBLE_EQ(size.height, 285.75);

    expect_current_mode(*service, ids[0], 1920, 1080);
}

TEST_F(SimulatedDisplays, DisplaysFromTheSettingSitSideBySideWithTheirDensity) {
    start("1920x1080, 1440x900@2");
    const std::vector<display_id_t> ids = active();
    ASSERT_EQ(ids.size(), 2u);
    // The second display starts where the first one's 1920 width ends.
    EXPECT_EQ(service->bounds(ids[1]).x, 1920);
    EXPECT_EQ(service->bounds(ids[1]).width, 1440);
    uint32_t current = 0;
    ASSERT_TRUE(service->current_mode_number(ids[1], current));
    Platform::display_mode_t mode{};
    // Here mode 0 is the current mode and carries the display's density of 2.
    ASSERT_TRUE(service->mode_at(ids[1], 0, mode));
    EXPECT_EQ(mode.number, current);
    EXPECT_EQ(mode.density, 2.0f);
}

TEST_F(SimulatedDisplays, InvalidDisplaySettingsAreRefusedWithTheReason) {
    // The rejected inputs include: missing or zero sizes; a width over 16384; densities of 0, 8.5
    // or nothing; a trailing comma; a sign; an exponent; and a space inside a number.
    for (const char* text : {"abc", "1920x", "x1080", "0x1080", "1920x0", "16385x100", "100x100@0",
                             "100x100@8.5", "100x100@", "1920x1080,", "-1x5", "1e3x5", "19 20x1080"}) {
        Platform::Settings settings;
        settings.backend = Platform::SIMULATED_BACKEND;
        settings.displays = text;
        std::string error;
        EXPECT_FALSE(Platform::create_roles(settings, error)) << text;
        EXPECT_NE(error.find("WIDTHxHEIGHT"), std::string::npos) << error;
    }
    // Each limit is inclusive: 16384 by 16384 at density 8 is accepted.
    start("16384x16384@8");  // the largest accepted
    EXPECT_EQ(active().size(), 1u);
}

TEST_F(SimulatedDisplays, ActiveListHonoursItsLimitSleepAndFailure) {
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += std::string(i ? "," : "") + "800x600";
    }
    start(many);
    std::vector<display_id_t> first32 = active(32);
    // The limit keeps the first 32 of the 40 displays, main first.
    ASSERT_EQ(first32.size(), 32u);
    EXPECT_EQ(first32.front(), service->main_display());
    EXPECT_EQ(active(40).size(), 40u);

    ASSERT_TRUE(simulation->set_asleep(first32[0], true));
    EXPECT_TRUE(service->is_asleep(first32[0]));
    std::vector<display_id_t> awake = active(40);
    EXPECT_EQ(awake.size(), 39u);
    // An asleep display drops out of the list, leaving 39 with the second display first.
    EXPECT_EQ(awake.front(), first32[1]);

    simulation->set_list_failure(true);
    std::vector<display_id_t> untouched = {7};
    // A failed listing leaves the caller's vector as it was.
    EXPECT_FALSE(service->active_displays(32, untouched));
    EXPECT_EQ(untouched, std::vector<display_id_t>{7});
    simulation->set_list_failure(false);

    const unsigned int wakes = simulation->wake_count();
    service->wake();
    EXPECT_FALSE(service->is_asleep(first32[0]));
    EXPECT_EQ(active(40).size(), 40u);
    // A single wake() wakes the sleeping display and counts as one wake.
    EXPECT_EQ(simulation->wake_count(), wakes + 1);
}

TEST_F(SimulatedDisplays, ChangesSendBeginThenWhatChangedWithTheFlagsOfARealChange) {
    // Three displays 1000 wide sit at x 0, 1000 and 2000.
    start("1000x800,1000x800,1000x800");
    const std::vector<display_id_t> ids = active();
    ASSERT_TRUE(service->add_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    EXPECT_FALSE(service->add_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    EXPECT_EQ(simulation->callback_count(), 1u);

    // Removing the main display moves the others left and makes the next one main.
    ASSERT_TRUE(simulation->remove_display(ids[0]));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Begin notices see the old layout, the others the new one.
        EXPECT_EQ(recorder.origins, (std::vector<double>{0, 1000, 2000, 0, 0, 1000}));
    }
    // The removed display gets 0x20|0x200 and both moved displays get 0x2. The new main display
    // adds 0x4 to that.
    EXPECT_EQ(recorder.take(), (std::vector<notice_t>{{ids[0], BEGIN},
                                                      {ids[1], BEGIN},
                                                      {ids[2], BEGIN},
                                                      {ids[0], 0x20 | 0x200},
                                                      {ids[1], 0x2 | 0x4},
                                                      {ids[2], 0x2}}));
    EXPECT_EQ(service->main_display(), ids[1]);

    const display_id_t added = simulation->add_display({1280, 720, 1.0f});
    EXPECT_GT(added, ids[2]);
    EXPECT_EQ(recorder.take(), (std::vector<notice_t>{{added, BEGIN}, {added, 0x10 | 0x100}}));
    // The added display goes after the last one, at 2000, since the two remaining displays are
    // 1000 wide.
    EXPECT_EQ(service->bounds(added).x, 2000);

    // A new width moves the display to its right. The changed display gets 0x8 and each moved one
    // 0x2.
    ASSERT_TRUE(simulation->set_mode(ids[1], {1200, 800, 2.0f}));
    EXPECT_EQ(
        recorder.take(),
        (std::vector<notice_t>{
            {ids[1], BEGIN}, {ids[2], BEGIN}, {added, BEGIN}, {ids[1], 0x8}, {ids[2], 0x2}, {added, 0x2}}));
    ASSERT_TRUE(simulation->set_mode(ids[1], {1200, 900, 2.0f}));  // same width: nothing moves
    EXPECT_EQ(recorder.take(), (std::vector<notice_t>{{ids[1], BEGIN}, {ids[1], 0x8}}));

    simulation->notify(ids[2], 0x330 | 0x8);
    // notify passes the flags through unchanged as one notice, with no begin notice before it.
    EXPECT_EQ(recorder.take(), (std::vector<notice_t>{{ids[2], 0x338}}));

    // Unknown displays and invalid modes change nothing and tell no one.
    EXPECT_FALSE(simulation->remove_display(ids[0]));
    EXPECT_FALSE(simulation->set_mode(999, {800, 600, 1.0f}));
    EXPECT_FALSE(simulation->set_mode(ids[1], {0, 600, 1.0f}));
    // A density of 0 is refused, and the returned id is 0.
    EXPECT_EQ(simulation->add_display({800, 600, 0.0f}), 0u);
    EXPECT_FALSE(simulation->set_asleep(999, true));
    EXPECT_TRUE(recorder.take().empty());

    ASSERT_TRUE(service->remove_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    EXPECT_FALSE(service->remove_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    simulation->notify(ids[2], 0x8);
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(SimulatedDisplays, ReadersAndCallbacksRunSafelyBesideChanges) {
    start("1920x1080");
    ASSERT_TRUE(service->add_reconfiguration_callback(&NoticeRecorder::on_change, &recorder));
    std::atomic<bool> stop{false};
    // This thread keeps reading the displays while the main thread changes them.
    std::thread reader([&] {
        while (!stop) {
            std::vector<display_id_t> ids;
            service->active_displays(32, ids);
            for (display_id_t id : ids) {
                service->bounds(id);
                uint32_t number = 0;
                service->current_mode_number(id, number);
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        const display_id_t added = simulation->add_display({800, 600, 1.0f});
        simulation->set_asleep(added, true);
        service->wake();
        simulation->remove_display(added);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(active().size(), 1u);
    // Each round gives four notices: the add and the removal each send a begin notice and a
    // result. Nothing moves, since the added display is last.
    EXPECT_EQ(recorder.take().size(), 200u * 4);
}

}  // namespace
