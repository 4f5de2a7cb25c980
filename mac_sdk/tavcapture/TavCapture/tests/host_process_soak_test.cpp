// test-labels: serial slow
// The host executable under load for a bounded time (TAVRINE_SOAK_SECONDS,
// default 20): 8 controllers over raw TCP connect, log in, take control,
// change the video parameters, stream and leave, politely or by dropping
// the connection, over and over. Every visit must see video, the process's
// memory must stay flat and come back once everyone has left, without any
// allocator setting from outside, and it must end cleanly. The sanitizer
// builds run the executable built with them.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_service.pb.h"
#include "support/capture_host.h"
#include "test_support/eventually.h"
#include "test_support/host_process.h"

namespace {

using Clock = std::chrono::steady_clock;

const int CONTROLLERS = 8;
const long GROWTH_LIMIT_KIB = 64 * 1024;
// How far above its resident size before the first controller the host may
// stay once every controller has left.
const long IDLE_LIMIT_KIB = 100 * 1024;

int soak_seconds() {
    const char* value = std::getenv("TAVRINE_SOAK_SECONDS");
    const int seconds = value != nullptr ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 20;
}

// The next video message of that display within the long limit (scaled
// for the build), skipping others (which may keep coming while that display
// sends nothing).
bool next_video(TestController& controller, uint32_t index) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS));
    bytes_t body;
    video_message_t message;
    while (Clock::now() < deadline && controller.wait_message(0x62, body)) {
        if (parse_video_message(body, message) && message.index == index) {
            return true;
        }
    }
    return false;
}

// One visit of one controller; false when a step failed.
bool visit(unsigned short port, int controller, int round) {
    std::unique_ptr<TestController> session = logged_in_controller(port);
    if (!session || capture_start(*session) != 1) {
        return false;
    }
    // Both displays, with codec, cursor, bit rate and frame rate changing
    // from visit to visit (each change rebuilds the host's capture). Every
    // controller asks for the same displays: the host captures the displays
    // of the latest data start, so a controller asking for fewer would stop
    // the others' second display by design.
    const size_t displays = 2;
    video_request_t request;
    request.h265 = (controller + round) % 3 == 0;
    request.capture_cursor = round % 2 == 0;
    request.bitrate = round % 2 == 0 ? 2000 : 1000;
    request.frame_rate = round % 2 == 0 ? 30 : 15;
    bytes_t reply;
    std::vector<stream_switches_t> streams(displays, all_on());
    for (size_t i = 0; i < displays; ++i) {
        streams[i].index = uint32_t(i);
    }
    streams[0].audio = controller % 4 == 0;
    if (!session->send(0x45, video_records(std::vector<video_request_t>(displays, request))) ||
        !session->wait_message(0x45, reply) || data_start(*session, streams).empty() ||
        !next_video(*session, uint32_t(displays - 1))) {
        return false;
    }
    if (controller % 2 == 0) {  // the others just drop the connection
        data_stop(*session, streams);
        return capture_stop(*session) >= 0;
    }
    return true;
}

// Reads the link so it never fills, keeping the last controller count.
class LinkReader {
public:
    explicit LinkReader(FakeLocalService& service) : thread_([this, &service] { read(service); }) {}
    ~LinkReader() {
        stop_ = true;
        thread_.join();
    }
    int last_count() const { return last_count_; }

private:
    void read(FakeLocalService& service) {
        FakeLocalService::Frame frame;
        while (!stop_) {
            if (!service.read_frame(frame, 200)) {
                continue;
            }
            local_service::connection_count message;
            if (frame.type == local_service::msg_connection_count && message.ParseFromString(frame.payload)) {
                last_count_ = message.count();
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> last_count_{-1};
    std::thread thread_;
};

TEST(HostProcessSoak, ControllersComeStreamChangeAndGoWhileMemoryStaysFlatAndTheProcessEndsCleanly) {
    // The sanitizer's quarantine of freed memory stays out of the measure.
    std::string sanitizer = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    sanitizer += (sanitizer.empty() ? "" : ":") + std::string("quarantine_size_mb=16");
    HostProcess host(TAVRINE_HOST_BINARY, "640x360,480x270", {{"ASAN_OPTIONS", sanitizer}});
    ASSERT_TRUE(host.registered()) << host.process->output();
    const long idle_kib = host.resident_kib();

    // Two halves of load, each followed by a quiet host once everyone has
    // left: it gives back what the load took, and what the first quiet host
    // holds, the second may not exceed by much. In-flight frames and
    // encoders being rebuilt stay out of it.
    std::atomic<int> visits{0}, failures{0};
    LinkReader reader(host.service);
    auto half = [&] {
        const auto end = Clock::now() + std::chrono::seconds(soak_seconds()) / 2;
        std::vector<std::thread> controllers;
        for (int c = 0; c < CONTROLLERS; ++c) {
            controllers.emplace_back([&, c] {
                for (int round = 0; Clock::now() < end; ++round) {
                    ++visits;
                    if (!visit(host.port, c, round)) {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread& thread : controllers) {
            thread.join();
        }
        // Everyone has left: the count falls back to 0.
        EXPECT_TRUE(eventually([&] { return reader.last_count() == 0; })) << reader.last_count();
        // The last encoders close a moment later, and the memory goes back after them.
        EXPECT_TRUE(eventually([&] { return host.resident_kib() - idle_kib < IDLE_LIMIT_KIB; }))
            << host.resident_kib() << " KiB once everyone has left, " << idle_kib
            << " KiB before anyone came";
    };
    half();
    // Read once the host has had time to give back what the closed encoders
    // freed; a reading taken before would only make the next check easier.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long first_kib = host.resident_kib();
    EXPECT_GT(first_kib, 0);
    half();
    EXPECT_TRUE(eventually([&] { return host.resident_kib() - first_kib < GROWTH_LIMIT_KIB; }))
        << first_kib << " KiB after the first half, " << host.resident_kib() << " KiB after the second";
    EXPECT_GE(visits, 2 * CONTROLLERS);
    EXPECT_EQ(failures, 0) << "of " << visits << " visits";

    ASSERT_TRUE(host.process->signal(SIGTERM));
    EXPECT_EQ(host.process->wait_exit(), 0) << host.process->output();
    EXPECT_EQ(host.process->output().find("Sanitizer"), std::string::npos) << host.process->output();
}

}  // namespace
