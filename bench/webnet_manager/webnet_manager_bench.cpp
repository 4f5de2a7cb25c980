// Video fan-out to 1, 8 and 32 controllers in control over raw TCP on
// loopback, against the framed transport's own send of the same message to
// as many connections. Both sides are drained by the same controller client.
//
// Per frame: the time of the send call (it builds the message and queues it
// for every connection); "delivered_fps": frames per second that reached all
// controllers, sending paused every WINDOW frames until they caught up.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "raw_tcp_manager.h"
#include "service_connection.h"
#include "test_support/control_steps.h"
#include "test_support/fake_local_service.h"
#include "test_support/loopback.h"
#include "test_support/noop_raw_tcp_service.h"
#include "test_support/test_controller.h"
#include "webnet_manager.h"
#include "webnet_manager_impl.h"

namespace {

// Each frame is 102 400 bytes, all set to 0x5A.
constexpr size_t FRAME_SIZE = 100 * 1024;
// After every 8th frame (8, 16, …), sending waits outside the timed region until every receiver
// has counted it.
constexpr uint64_t WINDOW = 8;
// Fixed iteration count for both benchmarks, so each sends the same number of frames per
// controller count.
constexpr int FRAMES = 400;

using Clock = std::chrono::steady_clock;

// Controllers that count the video messages they receive, each on a thread.
class Receivers {
public:
    // stop() clears threads_, so running it again after an explicit stop joins nothing.
    ~Receivers() { stop(); }

    void add(std::unique_ptr<TestController> controller) { controllers_.push_back(std::move(controller)); }

    // Must follow every add(). counts_ is sized once from the controller count, and the threads
    // index controllers_ without a lock. Each thread polls with a 50 ms timeout, so it notices
    // stopping_ within about that long.
    void start() {
        counts_ = std::vector<std::atomic<uint64_t>>(controllers_.size());
        for (size_t i = 0; i < controllers_.size(); ++i) {
            threads_.emplace_back([this, i] {
                TestController::message_t message;
                while (!stopping_) {
                    if (controllers_[i]->wait_message(0x62, message, 50)) {
                        ++counts_[i];
                    }
                }
            });
        }
    }

    // Checks the controllers one after another, sleeping 50 µs between checks, until each has
    // counted at least `frames`. There is no timeout, so a message that never arrives stalls the
    // run.
    void wait_all(uint64_t frames) {
        for (auto& count : counts_) {
            while (count.load() < frames) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<TestController>> controllers_;
    std::vector<std::atomic<uint64_t>> counts_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
};

// A session manager with `sessions` controllers in control of stream 0,
// its video stream open.
class ManagerRig {
public:
    // EXTERN_CONFIG_PATH is set before init, so the config naming the fake service's port is in
    // place when the manager starts. Each controller must log in, set video parameters, get 1 from
    // capture start and a non-empty data start; otherwise the rig throws.
    explicit ManagerRig(int sessions) {
        EXTERN_CONFIG_PATH =
            write_service_config("{\"service_port\": " + std::to_string(local_.port()) + "}");
        const unsigned short port = free_port();
        webnet_params_t params{};
        params.raw_tcp_type = webnet_params_t::RAW_TCP_PORT1;
        params.raw_tcp_port1 = port;
        params.multi_controller = true;
        if (!manager_.init(&host_, params)) {
            throw std::runtime_error("session manager did not start");
        }
        for (int i = 0; i < sessions; ++i) {
            auto controller = logged_in_controller(port);
            if (!controller || !video_params(*controller, 1) || capture_start(*controller) != 1 ||
                data_start(*controller, {all_on()}).empty()) {
                throw std::runtime_error("controller did not get into control");
            }
            receivers_.add(std::move(controller));
        }
        receivers_.start();
        // A 4-byte header is sent with the last flag true and waited for, so timing begins once
        // every controller has received its stream's first message. wait_delivered adds this
        // message to its count.
        const unsigned char header[] = {0, 0, 0, 1};
        manager_.send_video_data(header, sizeof(header), 0, 0, true);
        receivers_.wait_all(1);
    }

    ~ManagerRig() {
        receivers_.stop();
        manager_.exit();
    }

    // The pts given by run counts up from 1.
    void send(const std::vector<unsigned char>& frame, uint64_t pts) {
        manager_.send_video_data(frame.data(), static_cast<unsigned int>(frame.size()), pts, 0, false);
    }

    // Frames received so far count the stream's opening message too.
    void wait_delivered(uint64_t frames) { receivers_.wait_all(frames + 1); }

private:
    FakeLocalService local_;
    RecordingService host_;
    WebnetManager manager_;
    Receivers receivers_;
};

// The framed transport alone: its accepted connections and its own send.
class TransportRig : public NoopRawTcpService {
public:
    // Port 0 is passed in, and the port actually bound comes back in `port`. The rig polls every 1
    // ms until on_accept has recorded one connection per controller before receivers start, so
    // send reaches every connection.
    explicit TransportRig(int sessions) {
        unsigned short port = 0;
        if (!transport_.init(this, "127.0.0.1", 0, port)) {
            throw std::runtime_error("transport did not start");
        }
        for (int i = 0; i < sessions; ++i) {
            auto controller = TestController::connect(TestController::transport_t::raw_tcp, port);
            if (!controller) {
                throw std::runtime_error("controller did not connect");
            }
            receivers_.add(std::move(controller));
        }
        while (accepted() < static_cast<size_t>(sessions)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        receivers_.start();
    }

    ~TransportRig() override {
        receivers_.stop();
        transport_.exit();
    }

    // The message the session manager builds, made and sent the same way.
    void send(const std::vector<unsigned char>& frame, uint64_t pts) {
        // The record and message are built with the same calls the session manager uses. The
        // message is packed once and the same bytes are queued on every connection.
        video_data_t record{};
        record.pts = pts;
        record.length = static_cast<uint32_t>(frame.size());
        record.encode();
        std::vector<unsigned char> message;
        WebnetManagerImpl::package_data(message, av_type_t::VIDEO_DATA, &record, sizeof(record), frame.data(),
                                        static_cast<unsigned int>(frame.size()));
        for (auto& connection : connections_) {
            connection->send_buffer_fill(message.data(), message.size());
        }
    }

    // No opening message is sent here, so the count is compared to `frames` unchanged.
    void wait_delivered(uint64_t frames) { receivers_.wait_all(frames); }

    // Runs once per accepted connection; returning true keeps it. The lock pairs with accepted(),
    // which the constructor polls.
    bool on_accept(std::shared_ptr<RawTcpConnectionBase> connection, unsigned short) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        return true;
    }

private:
    size_t accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }

    RawTcpManager transport_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<RawTcpConnectionBase>> connections_;
    Receivers receivers_;
};

// Only the send calls are timed. The waits every WINDOW frames are paused, but delivered_fps uses
// wall time, including those waits and the final drain. For example, 400 frames in 2 s give 200
// fps, and 8 sessions give 400 × 102 400 × 8 = 327 680 000 bytes processed.
template <typename Rig>
void run(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    Rig rig(sessions);
    const std::vector<unsigned char> frame(FRAME_SIZE, 0x5A);
    uint64_t sent = 0;
    const auto begin = Clock::now();
    for (auto _ : state) {
        rig.send(frame, ++sent);
        if (sent % WINDOW == 0) {
            state.PauseTiming();
            rig.wait_delivered(sent);
            state.ResumeTiming();
        }
    }
    rig.wait_delivered(sent);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    state.counters["delivered_fps"] = static_cast<double>(sent) / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(sent * FRAME_SIZE * static_cast<uint64_t>(sessions)));
}

void BM_SendVideoData(benchmark::State& state) { run<ManagerRig>(state); }

void BM_RawTcpSend(benchmark::State& state) { run<TransportRig>(state); }

// Each benchmark runs with 1, 8 and 32 controllers, FRAMES iterations each, reported in
// microseconds.
BENCHMARK(BM_SendVideoData)->Arg(1)->Arg(8)->Arg(32)->Iterations(FRAMES)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTcpSend)->Arg(1)->Arg(8)->Arg(32)->Iterations(FRAMES)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN_WITH_RATIOS({"BM_SendVideoData", "BM_RawTcpSend"});
