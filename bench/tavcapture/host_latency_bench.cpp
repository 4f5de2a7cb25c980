// Latency of the whole capture host per frame, as a telemetry field would
// report it: from a frame's capture stamp (the simulated screen hands the
// picture to the host) to the last byte of its video message, read by a
// controller over raw TCP on 127.0.0.1 (BM_Wire: screen capture, encoder,
// session manager and transport). Baseline in the same run (BM_Bare): the
// same simulated screen's pictures encoded by bare libavcodec on the
// stream's own thread, from the same stamp to the packet. 30 frames a
// second; counters p50_ms and p99_ms; one iteration per frame, timed by its
// latency.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TavCapture/ScreenCaptureManager.h"
#include "TavCapture/StreamManager.h"
#include "bare_encoder.h"
#include "filesystem/directory.h"
#include "local_service.pb.h"
#include "platform/frame_counter.h"
#include "platform/platform.h"
#include "process_exit.h"
#include "ratio_reporter.h"
#include "test_support/control_steps.h"
#include "test_support/loopback.h"
#include "test_support/temp_dir.h"
#include "test_support/video_decoder.h"
#include "utility/log_switch.h"

namespace {

using bench::now_ns;

// Number of frames measured in each run after the warm-up; sizes passes it to bench::latency_runs,
// and frame_latency asks each host for exactly state.max_iterations latencies.
const int FRAMES = 150;
// Leading matched frames that both hosts collect and then drop before returning, so start-up costs
// stay out of the p50 and p99.
const int WARM_UP = 15;
const int FRAME_RATE = 30;
const int32_t BITRATE_KBPS = 6000;
// Limit in ms for each wait on the registration and on the controller's replies and messages;
// BareHost waits four times this, 120 s, for all of its pictures.
const int DEADLINE_MS = 30000;

// The display string is width and height joined by "x", e.g. "1920x1080" for 1920 and 1080. A
// failure to create the roles is turned into an exception carrying the platform's error text, so a
// benchmark never runs without a machine.
std::unique_ptr<Platform::Roles> simulated_machine(uint32_t width, uint32_t height) {
    Platform::Settings settings;
    settings.backend = Platform::SIMULATED_BACKEND;
    settings.displays = std::to_string(width) + "x" + std::to_string(height);
    settings.terminate = &process_exit::terminate;
    std::string error;
    std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
    if (!roles) {
        throw std::runtime_error(error);
    }
    return roles;
}

// When each numbered picture was handed over.
class Stamps {
public:
    // The counter is read from the first plane. A picture whose counter can't be read gets no
    // stamp, so it can never be matched later. A counter seen again overwrites its earlier time,
    // so the latest handover wins.
    void stamp(const Platform::SampleBuffer& sample) {
        uint32_t counter = 0;
        const Platform::PixelBuffer& image = *sample.image;
        if (Platform::read_frame_counter(image.plane(0), image.bytes_per_row(0), image.width(),
                                         image.height(), counter)) {
            std::lock_guard<std::mutex> lock(mutex_);
            stamps_[counter] = now_ns();
        }
    }
    // Returns false when the counter was never stamped; the caller then leaves that picture out of
    // the latencies.
    bool find(uint32_t counter, int64_t& stamp) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = stamps_.find(counter);
        if (found == stamps_.end()) {
            return false;
        }
        stamp = found->second;
        return true;
    }

private:
    std::mutex mutex_;
    std::map<uint32_t, int64_t> stamps_;
};

// Stamps each screen picture, then hands it to the host's output.
class StampingOutput : public Platform::ScreenStreamOutputBase {
public:
    StampingOutput(Platform::ScreenStreamOutputBase* inner, Stamps& stamps)
        : inner_(inner), stamps_(stamps) {}
    void stream_did_output_sample(Platform::ScreenStream& stream,
                                  std::shared_ptr<Platform::SampleBuffer> sample,
                                  Platform::stream_output_type_t type) override {
        // The stamp is taken before the picture is forwarded, so all of the host's handling falls
        // inside the measured latency. Samples that are not screen pictures with an image are
        // forwarded without a stamp.
        if (type == Platform::stream_output_type_t::screen && sample && sample->image) {
            stamps_.stamp(*sample);
        }
        inner_->stream_did_output_sample(stream, std::move(sample), type);
    }
    void stream_did_stop_with_error(Platform::ScreenStream& stream, const std::string& error) override {
        inner_->stream_did_stop_with_error(stream, error);
    }

private:
    Platform::ScreenStreamOutputBase* const inner_;
    Stamps& stamps_;
};

// The simulated machine's screen capture with every stream's pictures stamped.
class StampingScreens : public Platform::ScreenStreamService {
public:
    StampingScreens(std::shared_ptr<Platform::ScreenStreamService> inner, Stamps& stamps)
        : inner_(std::move(inner)), stamps_(stamps) {}
    void get_shareable_content(Platform::content_completion_t completion) override {
        inner_->get_shareable_content(std::move(completion));
    }
    std::shared_ptr<Platform::ScreenStream> create_stream(
        const Platform::shareable_display_t& display, const Platform::stream_configuration_t& configuration,
        Platform::ScreenStreamOutputBase* output) override {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.emplace_back(new StampingOutput(output, stamps_));  // kept as long as any stream may call it
        // The inner service is given the wrapper instead of the host's output, so every sample
        // passes through StampingOutput before the host sees it.
        return inner_->create_stream(display, configuration, outputs_.back().get());
    }

private:
    const std::shared_ptr<Platform::ScreenStreamService> inner_;
    Stamps& stamps_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<StampingOutput>> outputs_;
};

// The capture host in this process on a simulated machine with one display,
// registered with a fake local service, streaming to one controller.
class WiredHost {
public:
    // The order matters. HOME points at a fresh temp directory before the config files are written
    // under it. The screen service is wrapped before StreamManager is built from the roles, so the
    // streams it creates are stamped. The main loop runs before the manager starts.
    WiredHost(uint32_t width, uint32_t height, bool h265) : h265_(h265) {
        ::setenv("HOME", home_.path().c_str(), 1);
        const std::string folder = home_.path() + "/.config/TavrineHost";
        Pivrel::pivrel_create_directory_recursive(folder);
        // Port of the host's raw TCP listener; it is written into the ini below, and the
        // controller logs in on it.
        const unsigned short port = free_port();
        write_text(folder + "/config.json", "{\"service_port\": " + std::to_string(service_.port()) + "}");
        write_text(folder + "/TavrineCapturer.ini", "[raw_tcp]\nport1 = " + std::to_string(port) + "\n");
        ScreenCaptureManager::resetCaprture();
        roles_ = simulated_machine(width, height);
        roles_->screen_stream = std::make_shared<StampingScreens>(roles_->screen_stream, stamps_);
        main_loop_ = std::thread([this] { roles_->main_loop->run(); });
        manager_.reset(new StreamManager(*roles_));
        manager_->initWith(0);
        local_service::register_capturer_port registration;
        // Left null when no registration arrives within DEADLINE_MS; the check below then throws.
        controller_ =
            accept_registration(service_, registration, DEADLINE_MS) ? logged_in_controller(port) : nullptr;
        video_request_t request{FRAME_RATE, BITRATE_KBPS, false, h265};
        bytes_t reply;
        // Each handshake step must succeed, in order. Capture start must answer 1. The video
        // request carrying FRAME_RATE, BITRATE_KBPS and the codec flag must be sent and answered.
        // Data start must return a non-empty result. The first failure throws.
        if (!controller_ || capture_start(*controller_) != 1 ||
            !controller_->send(0x45, video_records({request})) ||
            !controller_->wait_message(0x45, reply, DEADLINE_MS) ||
            data_start(*controller_, {stream_switches_t{0, false, true}}).empty()) {
            throw std::runtime_error("the host did not start streaming");
        }
    }
    // Teardown runs against construction. The controller goes first, then the main loop is stopped
    // and its thread joined before the manager and the roles it uses are destroyed.
    ~WiredHost() {
        controller_.reset();
        roles_->main_loop->stop();
        main_loop_.join();
        manager_.reset();
        roles_.reset();
        Pivrel::Singleton<Pivrel::LogSwitch>::instance().exit();  // logging starts anew with the next host
    }

    // Capture stamp to the arrival of the message's last byte, per frame
    // after the warm-up, in ns.
    std::vector<double> latencies(size_t frames) {
        // Each entry is the arrival time in ns paired with the payload. Messages are only
        // collected here, so the wait loop does nothing but receive.
        std::vector<std::pair<int64_t, bytes_t>> messages;
        bytes_t body;
        video_message_t message;
        while (messages.size() < frames + WARM_UP + 10) {  // parameter sets come as messages too
            if (!controller_->wait_message(0x62, body, DEADLINE_MS)) {
                throw std::runtime_error("no video arrived");
            }
            const int64_t arrived = now_ns();
            // A message that does not parse is dropped and does not count toward the total wanted.
            if (parse_video_message(body, message)) {
                messages.emplace_back(arrived, std::move(message.payload));
            }
        }
        // Decoded afterwards, so decoding takes no time from the arrivals.
        VideoDecoder decoder(h265_);
        std::vector<double> latencies;
        bytes_t pending;
        // Payloads that don't decode on their own are kept in pending and prefixed to the next
        // message. A frame's latency is therefore measured to the arrival of the message that
        // completed its decode.
        for (auto& entry : messages) {
            pending.insert(pending.end(), entry.second.begin(), entry.second.end());
            std::vector<decoded_picture_t> pictures;
            if (!decoder.decode(pending.data(), pending.size(), pictures)) {
                continue;  // parameter sets: they go with the next frame
            }
            pending.clear();
            for (const decoded_picture_t& picture : pictures) {
                uint32_t counter = 0;
                int64_t stamp = 0;
                if (Platform::read_frame_counter(picture.luma.data(), picture.bytes_per_row, picture.width,
                                                 picture.height, counter) &&
                    stamps_.find(counter, stamp)) {
                    // Arrival minus stamp in ns. For example, a stamp of 1 000 000 000 and an
                    // arrival of 1 045 000 000 give 45 000 000 ns, which is 45 ms.
                    latencies.push_back(double(entry.first - stamp));
                }
            }
        }
        // Pictures with an unreadable or unstamped counter are skipped above, so this checks that
        // enough were matched rather than received.
        if (latencies.size() < frames + WARM_UP) {
            throw std::runtime_error("too few frames could be matched to their stamps");
        }
        // Keeps exactly `frames` latencies after the first WARM_UP; any extra matched frames at
        // the end are discarded.
        return std::vector<double>(latencies.begin() + WARM_UP, latencies.begin() + WARM_UP + long(frames));
    }

private:
    const bool h265_;
    TempDir home_;
    FakeLocalService service_;
    Stamps stamps_;
    std::unique_ptr<Platform::Roles> roles_;
    std::thread main_loop_;
    std::unique_ptr<StreamManager> manager_;
    std::unique_ptr<TestController> controller_;
};

// The same simulated screen's pictures, each encoded by bare libavcodec on
// the stream's thread as it is handed over.
class BareHost : public Platform::ScreenStreamOutputBase {
public:
    // The encoder gets the same frame rate and bitrate as the wired host's video request, so both
    // benchmarks encode with the same settings.
    BareHost(uint32_t width, uint32_t height, bool h265)
        : roles_(simulated_machine(width, height)), encoder_(width, height, h265, FRAME_RATE, BITRATE_KBPS) {}

    // wanted_ is set before the stream starts, so full() stops the output from taking samples once
    // frames + WARM_UP latencies are recorded.
    std::vector<double> latencies(size_t frames) {
        wanted_ = frames + WARM_UP;
        std::mutex mutex;
        std::condition_variable answered;
        std::shared_ptr<const Platform::shareable_content_t> content;
        roles_->screen_stream->get_shareable_content(
            [&](std::shared_ptr<const Platform::shareable_content_t> answer, const std::string&) {
                std::lock_guard<std::mutex> lock(mutex);
                // A null answer is replaced by empty content, so the wait below still ends; the
                // empty display list then throws.
                content = answer ? answer : std::make_shared<Platform::shareable_content_t>();
                answered.notify_all();
            });
        {
            std::unique_lock<std::mutex> lock(mutex);
            answered.wait(lock, [&] { return content != nullptr; });
        }
        if (content->displays.empty()) {
            throw std::runtime_error("no display to capture");
        }
        Platform::stream_configuration_t configuration;
        configuration.shows_cursor = false;
        configuration.minimum_frame_interval = Platform::media_time_t::make(1, FRAME_RATE);
        // This object is the stream's output, so its pictures arrive in stream_did_output_sample
        // on the stream's thread.
        std::shared_ptr<Platform::ScreenStream> stream =
            roles_->screen_stream->create_stream(content->displays[0], configuration, this);
        stream->add_output(Platform::stream_output_type_t::screen);
        stream->start(nullptr);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::milliseconds(DEADLINE_MS * 4),
                                [&] { return latencies_.size() >= wanted_; })) {
                throw std::runtime_error("the screen delivered too few pictures");
            }
        }
        stream->stop(nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        // The first WARM_UP latencies are dropped and `frames` remain, because wanted_ is frames +
        // WARM_UP.
        return std::vector<double>(latencies_.begin() + WARM_UP, latencies_.begin() + long(wanted_));
    }

    // Latency here is the time spent in encode on the stream's thread, from handover to packet.
    // Samples that arrive after enough have been recorded are ignored without being encoded.
    void stream_did_output_sample(Platform::ScreenStream&, std::shared_ptr<Platform::SampleBuffer> sample,
                                  Platform::stream_output_type_t type) override {
        if (type != Platform::stream_output_type_t::screen || !sample || !sample->image || full()) {
            return;
        }
        const int64_t stamp = now_ns();
        encoder_.encode(sample->image, index_++);
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_.push_back(double(now_ns() - stamp));
        done_.notify_all();
    }
    void stream_did_stop_with_error(Platform::ScreenStream&, const std::string&) override {}

private:
    // Reads the count under mutex_ because latencies() waits on it from another thread.
    bool full() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latencies_.size() >= wanted_;
    }

    std::unique_ptr<Platform::Roles> roles_;
    bench::BareEncoder encoder_;
    int index_ = 0;  // the stream's thread only
    std::mutex mutex_;
    std::condition_variable done_;
    size_t wanted_ = 0;
    std::vector<double> latencies_;
};

// The host collects all its latencies first and is destroyed at the end of the inner scope. The
// loop then replays one stored latency per iteration as that iteration's time. This relies on the
// loop running exactly max_iterations times. Range 0 and 1 are width and height; a nonzero range 2
// selects H.265.
template <typename Host>
void frame_latency(benchmark::State& state) {
    const uint32_t width = uint32_t(state.range(0));
    const uint32_t height = uint32_t(state.range(1));
    const bool h265 = state.range(2) != 0;
    std::vector<double> latencies;
    {
        Host host(width, height, h265);
        latencies = host.latencies(size_t(state.max_iterations));
    }
    size_t frame = 0;
    for (auto _ : state) {
        // Converts ns to seconds; for example, 45 000 000 ns becomes 0.045 s.
        state.SetIterationTime(latencies[frame++] / 1e9);
    }
    bench::report_latencies(state, latencies, h265);
}

void BM_Wire(benchmark::State& state) { frame_latency<WiredHost>(state); }
void BM_Bare(benchmark::State& state) { frame_latency<BareHost>(state); }

void sizes(benchmark::internal::Benchmark* benchmark) { bench::latency_runs(benchmark, FRAMES); }

BENCHMARK(BM_Bare)->Apply(sizes);
BENCHMARK(BM_Wire)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN_WITH_RATIOS({"BM_Wire", "BM_Bare"});
