// test-labels: tsan
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/fake_connections.h"
#include "webnet_connection.h"

namespace {

// Media senders read a session without a lock while one writer (standing
// for the handlers under the recursive mutex) swaps its connections, its
// switch list, its flags and its permissions. Run under the sanitizers, a
// torn read, a freed list or a dropped connection shows up here.
TEST(SessionRace, SendersReadWhileHandlersReplaceEverything) {
    webnet_connection_t session;
    std::vector<std::unique_ptr<webnet_connection_data_t>> datas;
    auto make_raw = [&datas] {
        auto raw = std::make_shared<FakeRawTcp>();
        datas.push_back(std::make_unique<webnet_connection_data_t>());
        raw->set_user_data(datas.back().get());
        return raw;
    };
    auto enet = std::make_shared<FakeEnet>();
    webnet_connection_data_t enet_data;
    enet->set_user_data(&enet_data);
    session.set_connection(channel_t::VIDEO, enet);

    constexpr int rounds = 2000;
    std::atomic<bool> done{false};
    std::atomic<unsigned long> delivered{0};
    auto sender = [&] {
        const unsigned char message[] = {0x62, 0, 1};
        while (!done.load()) {
            const bool in_control = session.controller.load();
            const bool video_allowed = session.online_switch.video.load() != switch_t::OFF;
            auto switches = session.switches.read();
            if (in_control && video_allowed && !switches.empty() && switches[0].video) {
                switches[0].key_frame_latch = true;
            }
            if (session.send_data(channel_t::VIDEO, message, sizeof message)) {
                delivered.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back(sender);
    }

    // Let the senders get going first, or a loaded machine may run every
    // round before any of them is scheduled.
    while (delivered.load() == 0) {
        std::this_thread::yield();
    }
    std::shared_ptr<FakeRawTcp> previous;
    for (int round = 0; round < rounds; ++round) {
        auto raw = make_raw();
        session.set_connection(channel_t::VIDEO, raw);
        if (previous) {
            session.clear_connection(previous);
        }
        previous = raw;

        auto next = session.switches.copy();
        next.resize(static_cast<size_t>(round % 4));
        for (auto& element : next) {
            element.video = (round & 1) != 0;
        }
        session.switches.publish(std::move(next));

        session.controller = (round & 1) != 0;
        online_switch_t permissions;
        permissions.video = (round & 2) != 0 ? switch_t::ON : switch_t::OFF;
        session.online_switch = permissions;
        if (round % 50 == 0) {
            session.clear_connection(enet);
            session.set_connection(channel_t::VIDEO, enet);
        }
    }
    done = true;
    for (auto& thread : senders) {
        thread.join();
    }
    session.clear_connection();
    EXPECT_GT(delivered.load(), 0u);
}

}  // namespace
