// test-labels: tsan
// Media senders on several threads while controllers change their switches,
// take and leave control and close their connections.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support/control_fixture.h"
#include "test_support/test_controller.h"
#include "webnet_manager.h"

namespace {

using FanoutRaceTest = ControlFixture;

// Three sender threads keep sending while two controller threads each run three rounds of login,
// capture start and repeated switch changes. The test checks only the controller steps; sender
// results are ignored, so it passes if nothing crashes or hangs.
TEST_F(FanoutRaceTest, SendersRaceDataStartAndClose) {
    start();

    // Each sender checks this on every loop iteration.
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    const std::vector<unsigned char> frame(256, 0x42);
    for (int t = 0; t < 3; ++t) {
        // `t` is captured by value so each thread keeps its own role; the frame and flag are
        // shared by reference.
        senders.emplace_back([&, t] {
            unsigned long long pts = 0;
            while (!done) {
                const unsigned int size = static_cast<unsigned int>(frame.size());
                switch (t) {
                    case 0:
                        ++pts;
                        // Every fourth pts (4, 8, ...) is sent as a key frame.
                        manager.send_video_data(frame.data(), size, pts, 0, pts % 4 == 0);
                        break;
                    case 1:
                        manager.send_audio_data(frame.data(), size, ++pts, 0);
                        break;
                    default:
                        manager.send_png_cursor_data(png_cursor_data_t{}, frame.data(), 16);
                        manager.send_clipboard_data(frame.data(), 8);
                        manager.is_send_video_data_enable();
                        break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }

    std::vector<std::thread> controllers;
    for (int c = 0; c < 2; ++c) {
        // An ASSERT failing here returns only from this lambda, ending that thread's remaining
        // rounds.
        controllers.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                auto session = logged_in_controller(port);
                ASSERT_TRUE(session);
                ASSERT_TRUE(video_params(*session, 2));
                ASSERT_EQ(capture_start(*session), 1);
                for (int i = 0; i < 5; ++i) {
                    data_start(*session, {all_on(), {1, true, true}});
                    data_stop(*session, {{0, false, true}});
                }
                // Rounds 0 and 2 leave control first; round 1 closes the connection while still in
                // control.
                if (round % 2 == 0) {
                    capture_stop(*session);
                }
                // Closing drops the session while the senders may hold it.
            }
        });
    }
    // Senders stop only after both controller threads finish, so they run through all of the
    // churn.
    for (auto& t : controllers) {
        t.join();
    }
    done = true;
    for (auto& t : senders) {
        t.join();
    }
}

}  // namespace
