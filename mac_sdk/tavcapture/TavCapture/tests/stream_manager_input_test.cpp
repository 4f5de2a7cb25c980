// test-labels: tsan
// Input on a running capture host: the records the session manager hands
// over reach the simulated machine's input stream, and a sleeping main
// display is woken.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/AVManager.h"
#include "platform/testing/backends.h"
#include "support/host_fixture.h"
#include "support/input_records.h"
#include "test_support/eventually.h"
#include "test_support/hold_point.h"

namespace {

// The machine's displays, whose wake holds until the test lets it end, and
// which counts the wakes started.
class HeldWakeDisplays : public Platform::DisplayService {
public:
    explicit HeldWakeDisplays(std::shared_ptr<Platform::DisplayService> inner) : inner_(std::move(inner)) {}

    void wake() override {
        hold_.arrive();
        inner_->wake();
    }
    void release() { hold_.release(); }
    unsigned int started() { return hold_.arrivals(); }

    bool active_displays(uint32_t max, std::vector<Platform::display_id_t>& ids) override {
        return inner_->active_displays(max, ids);
    }
    Platform::display_id_t main_display() override { return inner_->main_display(); }
    Platform::rect_t bounds(Platform::display_id_t d) override { return inner_->bounds(d); }
    Platform::extent_t physical_size(Platform::display_id_t d) override { return inner_->physical_size(d); }
    bool current_mode_number(Platform::display_id_t d, uint32_t& n) override {
        return inner_->current_mode_number(d, n);
    }
    uint32_t mode_count(Platform::display_id_t d) override { return inner_->mode_count(d); }
    bool mode_at(Platform::display_id_t d, uint32_t i, Platform::display_mode_t& m) override {
        return inner_->mode_at(d, i, m);
    }
    bool is_asleep(Platform::display_id_t d) override { return inner_->is_asleep(d); }
    bool add_reconfiguration_callback(Platform::display_reconfiguration_callback_t c, void* u) override {
        return inner_->add_reconfiguration_callback(c, u);
    }
    bool remove_reconfiguration_callback(Platform::display_reconfiguration_callback_t c, void* u) override {
        return inner_->remove_reconfiguration_callback(c, u);
    }

private:
    const std::shared_ptr<Platform::DisplayService> inner_;
    HoldPoint hold_;
};

class HostInputTest : public HostFixture {
protected:
    void TearDown() override {
        if (held) {
            held->release();  // the host waits for its wake when it ends
        }
        HostFixture::TearDown();
    }

    void start_host() {
        port = free_port();
        write_config("[raw_tcp]\nport1 = " + std::to_string(port) + "\n");
        start(0);
        registration();
    }
    // Refreshes the display list, as a controller's device-count query does.
    void query_devices() {
        query_devices_t devices{};
        manager->query_devices(&devices);
    }
    bool send(const bytes_t& record) {
        return manager->recv_control_data(record.data(), static_cast<int32_t>(record.size()));
    }
    uint64_t count() const { return roles->simulation.input->posted_count(); }
    Platform::input_event_t last() const { return roles->simulation.input->posted().back(); }

    unsigned short port = 0;
    std::shared_ptr<HeldWakeDisplays> held;
};

TEST_F(HostInputTest, EmptyOrMalformedRecordsAnswerFalseAndPostNothing) {
    start_host();
    const bytes_t press = records::button(1, 1);
    EXPECT_FALSE(manager->recv_control_data(press.data(), 0));
    EXPECT_FALSE(manager->recv_control_data(press.data(), -1));
    EXPECT_FALSE(send({1, 1, 1, 0}));
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(send(press));
    EXPECT_EQ(count(), 1u);
}

TEST_F(HostInputTest, MovesNameDisplaysOfTheListAsLastRefreshed) {
    use_platform("1920x1080,1280x720");
    start_host();
    const bytes_t to_second = records::move(0, 65535, 65535, 0, 0, 1);
    EXPECT_TRUE(send(to_second));  // no list yet: the move names no display
    EXPECT_EQ(count(), 0u);

    query_devices();
    EXPECT_TRUE(send(to_second));
    ASSERT_EQ(count(), 1u);
    EXPECT_DOUBLE_EQ(last().location.x, 1920 + 1279.5);
    EXPECT_DOUBLE_EQ(last().location.y, 719.5);

    // A display that goes stays in the list until the next refresh.
    roles->simulation.displays->remove_display((*manager->displayList().displays())[1]);
    EXPECT_TRUE(send(to_second));
    EXPECT_EQ(count(), 2u);
    query_devices();
    EXPECT_TRUE(send(to_second));
    EXPECT_EQ(count(), 2u);
}

TEST_F(HostInputTest, AnAsleepMainDisplayStartsOneWakeAtATimeAndInputStillPosts) {
    held = std::make_shared<HeldWakeDisplays>(roles->display_service);
    HeldWakeDisplays* displays = held.get();
    roles->display_service = held;
    start_host();
    const Platform::display_id_t main = displays->main_display();

    EXPECT_TRUE(send(records::button(1, 1)));
    EXPECT_EQ(displays->started(), 0u);  // awake: no wake

    std::thread query([this] { manager->wakeUpDisplay(); });  // as a device-count query does
    ASSERT_TRUE(eventually([&] { return displays->started() == 1; }));
    roles->simulation.displays->set_asleep(main, true);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(send(records::button(i % 2, 1)));
    }
    EXPECT_FALSE(send({50}));  // a malformed record wakes too, before its length is looked at
    EXPECT_EQ(count(), 21u);   // posted while a wake is held
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(100)));
    EXPECT_EQ(displays->started(), 1u);  // input's one wake waits for the running one

    displays->release();
    query.join();
    ASSERT_TRUE(eventually([&] { return displays->started() == 2; }));
    ASSERT_TRUE(eventually([&] { return roles->simulation.displays->wake_count() == 2; }));
    EXPECT_FALSE(displays->is_asleep(main));

    // Once input's wake has ended, the next record that finds the display asleep starts another.
    roles->simulation.displays->set_asleep(main, true);
    ASSERT_TRUE(eventually([&] {
        send(records::wheel(0, 1));
        return displays->started() == 3;
    }));
    EXPECT_TRUE(eventually([&] { return !displays->is_asleep(main); }));
}

TEST_F(HostInputTest, RecordsFromTheSessionManagerMoveThePointerAndTypeText) {
    LoopThread running(roles->main_loop);
    start_host();
    query_devices();
    std::thread session([this] {
        for (const bytes_t& record :
             {records::move(0, 32768, 32768, 0, 0), records::button(1, 1), records::text("h\xC3\xA9!")}) {
            EXPECT_TRUE(manager->avManager()->do_recv_control_data(record.data(),
                                                                   static_cast<unsigned int>(record.size())));
        }
    });
    session.join();  // the text record returns once the main loop has posted it
    const std::vector<Platform::input_event_t> events = roles->simulation.input->posted();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, Platform::EVENT_MOUSE_MOVED);
    EXPECT_EQ(events[1].type, Platform::EVENT_LEFT_MOUSE_DOWN);
    EXPECT_TRUE(events[2].text == u"h\u00e9!");
    const Platform::point_t at = roles->simulation.pointer->location();
    EXPECT_DOUBLE_EQ(at.x, 32768 / 65535.0 * 1920 - 0.5);
    EXPECT_DOUBLE_EQ(at.y, 32768 / 65535.0 * 1080 - 0.5);
    EXPECT_TRUE(roles->event_poster->button_pressed(Platform::POINTER_BUTTON_LEFT));
}

}  // namespace
