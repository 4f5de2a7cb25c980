// test-labels: tsan
// The desktop backend's sound on a PulseAudio server of the test's own.
#include <pulse/stream.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/desktop_audio_devices.h"
#include "platform/desktop/pulse_connection.h"
#include "platform/src/stderr_system_log.h"
#include "platform/src/thread_serial_queue.h"
#include "test_support/audio_decoder.h"
#include "test_support/eventually.h"
#include "test_support/private_pulse_server.h"
#include "test_support/wait_limits.h"

namespace {

using namespace Platform;
using namespace std::chrono_literals;

// The loopback's UID is also the name of the null sink the backend loads for it. The sink listing
// at the first test checks this, and so do the module counts that search the arguments for it.
const char* const LOOPBACK = "TavrineAudioDriver2ch_UID";
// The multi-output device's UID becomes the combine sink's name. That is why default_sink() reads
// back exactly this string once the device is made the default.
const char* const MULTI_OUTPUT = "com.tavrine.test.multi-output";
// At 48000 Hz a 1000 Hz tone repeats every 48 frames, so four cycles of 1920 frames hold a whole
// number of periods: 160 of them.
const double TONE_HZ = 1000.0;
// Full-scale float is 1.0, so the tone's RMS in 16-bit units is 0.5 / √2 × 32767, about 11585.
// hears_tone expects that level.
const float TONE_AMPLITUDE = 0.5f;
// This is 40 ms per I/O cycle at 48000 Hz. Each recorded cycle then holds 3840 floats for the two
// interleaved channels, which the audio test checks after capture.
const uint32_t CYCLE_FRAMES = 1920;

// How long the service and the peers here wait for a server that answers.
std::chrono::milliseconds must_happen() { return std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)); }

// Lets a test check that a call returned well inside the backend's timeout instead of waiting it
// out.
int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Plays a sine to the server's default sink from a thread of its own, as
// any program on the desktop would, until it is destroyed.
class TonePlayer {
public:
    // Members start in declaration order: connection_, then stop_ and failed_ through their
    // initializers, then thread_. So play() never runs on an unbuilt connection or flag. Moving
    // thread_ above them would break this.
    explicit TonePlayer(const std::string& server)
        : connection_(must_happen()), thread_([this, server] { play(server); }) {}
    // stop_ alone is not enough, because the loop may be blocked in wait_for_events. The wake lets
    // it return and see the flag. The join happens before any member is destroyed.
    ~TonePlayer() {
        stop_ = true;
        connection_.wake();
        thread_.join();
    }
    bool failed() const { return failed_; }

private:
    void play(const std::string& server) {
        std::string error;
        // The format is interleaved stereo 32-bit float in native byte order, at 48 kHz.
        const pa_sample_spec format = {PA_SAMPLE_FLOAT32NE, 48000, 2};
        pa_stream* stream = connection_.connect(server, "tone", error)
                                ? pa_stream_new(connection_.context(), "tone", &format, nullptr)
                                : nullptr;
        // 100 ms ahead, so the tone follows the default sink quickly.
        const pa_buffer_attr buffering = {uint32_t(-1), 38400, uint32_t(-1), uint32_t(-1), uint32_t(-1)};
        // The || chain stops at the first failing step. A failed connect leaves stream null, so
        // the remaining calls are never made on it, and the loop below does not run.
        failed_ = stream == nullptr ||
                  pa_stream_connect_playback(stream, nullptr, &buffering, PA_STREAM_ADJUST_LATENCY, nullptr,
                                             nullptr) < 0 ||
                  !connection_.wait_until([stream] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
                                          error);
        std::vector<float> chunk;
        // frame counts across writes, so each chunk continues the sine where the last one ended
        // rather than restarting its phase.
        for (uint64_t frame = 0; !failed_ && !stop_;) {
            // This turns writable bytes into stereo frames: 8192 bytes → 8192 / 4 / 2 = 1024
            // frames.
            const size_t frames = pa_stream_writable_size(stream) / sizeof(float) / 2;
            // When there is no room, it blocks on server events instead of spinning. A failed wait
            // ends the loop through failed_.
            if (frames == 0) {
                failed_ = !connection_.wait_for_events(error);
                continue;
            }
            chunk.resize(frames * 2);
            for (size_t i = 0; i < frames; ++i, ++frame) {
                // Reducing the phase modulo 2π keeps sin's argument small as frame grows. Frame 48
                // gives exactly 2π, which wraps to 0.
                const double phase = std::fmod(2.0 * M_PI * TONE_HZ * double(frame) / 48000.0, 2.0 * M_PI);
                chunk[2 * i] = chunk[2 * i + 1] = TONE_AMPLITUDE * float(std::sin(phase));
            }
            // Each write is appended after the data already queued. A failing write stops the
            // loop.
            failed_ = pa_stream_write(stream, chunk.data(), chunk.size() * sizeof(float), nullptr, 0,
                                      PA_SEEK_RELATIVE) < 0;
        }
        // The stream is disconnected only if it reached READY. The reference from pa_stream_new is
        // dropped in every case where a stream was made.
        if (stream != nullptr) {
            if (pa_stream_get_state(stream) == PA_STREAM_READY) {
                pa_stream_disconnect(stream);
            }
            pa_stream_unref(stream);
        }
    }

    PulseConnection connection_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Keeps the input of each I/O cycle.
struct Cycles {
    // Called once per I/O cycle, possibly on a thread other than the test's, hence the lock. It
    // copies the first buffer as floats; size is in bytes, so 15360 bytes become 3840 samples.
    static audio_status_t proc(audio_object_id_t /*device*/, const audio_buffer_list_t& input, void* user) {
        auto* self = static_cast<Cycles*>(user);
        const auto* data = static_cast<const float*>(input.buffers[0].data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->cycles.emplace_back(data, data + input.buffers[0].size / sizeof(float));
        return AUDIO_NO_ERROR;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return cycles.size();
    }
    // The left channel of the last `count` cycles, as 16-bit samples.
    std::vector<int16_t> last(size_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int16_t> left;
        // The min stops the start index from wrapping below zero when fewer than `count` cycles
        // exist. With 3 cycles and count 4, it starts at 0.
        for (size_t i = cycles.size() - std::min(count, cycles.size()); i < cycles.size(); ++i) {
            // Samples are interleaved left/right, so every even index is the left channel.
            for (size_t j = 0; j < cycles[i].size(); j += 2) {
                // This scales float to 16-bit: 0.5 × 32767 = 16383.5, which lrint rounds to 16384
                // under the default rounding mode.
                left.push_back(int16_t(std::lrint(cycles[i][j] * 32767.0f)));
            }
        }
        return left;
    }
    // The tone in the next `count` cycles.
    tone_t next(size_t count) {
        // The count is taken first, so the measurement covers only cycles that arrive after this
        // call, not older audio.
        const size_t first = this->count();
        // If the cycles never arrive, the result is a default tone_t; callers then see whatever
        // its rms and share default to.
        if (!eventually([&] { return this->count() >= first + count; })) {
            return tone_t{};
        }
        const std::vector<int16_t> left = last(count);
        return measure_tone(left, 1, 0, 0, left.size(), TONE_HZ);
    }

    std::mutex mutex;
    std::vector<std::vector<float>> cycles;
};

class DesktopAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // The server's only sink, speakers, is a null sink; the tests expect the backend to report
        // it as the default output.
        server = std::make_unique<PrivatePulseServer>(
            std::vector<std::string>{"module-null-sink sink_name=speakers"});
        ASSERT_TRUE(server->started())
            << "no private PulseAudio server for the desktop backend: " << server->error();
        devices = make_devices(server->server());
    }
    std::unique_ptr<DesktopAudioDevices> make_devices(const std::string& address,
                                                      std::chrono::milliseconds timeout = must_happen()) {
        // Every device set made here writes to the fixture's one log. That lets logged() count
        // messages across a replaced devices object too.
        return std::make_unique<DesktopAudioDevices>(address, &ThreadSerialQueue::make, log, timeout);
    }

    // What pactl, another client of the server, says.
    std::string pactl(const std::string& arguments) {
        // PULSE_SERVER points pactl at the private server. Merging stderr means pactl's error
        // messages show up in the returned text.
        const std::string command = "PULSE_SERVER=" + server->server() + " pactl " + arguments + " 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        // The loop reads until EOF. If popen fails, the loop never runs and the result is empty.
        for (size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, got);
        }
        if (pipe != nullptr) {
            ::pclose(pipe);
        }
        return output;
    }
    std::string default_sink() {
        std::string name = pactl("get-default-sink");
        // pactl ends the name with a newline; only the first line is kept.
        return name.substr(0, name.find('\n'));
    }
    // How many of the server's modules have the name and the text in their arguments.
    int modules(const std::string& name, const std::string& text = "") {
        const std::string list = pactl("list short modules");
        int count = 0;
        // end is clamped to the text's size so a last line without a newline is still counted,
        // since find then gives npos.
        for (size_t start = 0, end; start < list.size(); start = end + 1) {
            end = std::min(list.find('\n', start), list.size());
            const std::string line = list.substr(start, end - start);
            // The tabs on both sides match only the module-name column of the short listing. The
            // default empty text is found in every line, so then every module of that name counts.
            count +=
                line.find("\t" + name + "\t") != std::string::npos && line.find(text) != std::string::npos;
        }
        return count;
    }
    // Whether the tone arrives whole, at its level and frequency.
    ::testing::AssertionResult hears_tone(Cycles& cycles) {
        const double expected_rms = TONE_AMPLITUDE / std::sqrt(2.0) * 32767.0;
        tone_t heard;
        // Each try waits for four fresh cycles, so old silence cannot pass or fail it. It passes
        // when the RMS lies within 10% of about 11585 (roughly 10427 to 12744) and more than 90%
        // is at the tone. heard keeps the last try for the failure message.
        if (eventually([&] {
                heard = cycles.next(4);
                return std::abs(heard.rms - expected_rms) < 0.1 * expected_rms && heard.share > 0.9;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "rms " << heard.rms << " of " << expected_rms << ", share at "
                                             << TONE_HZ << " Hz " << heard.share;
    }
    // How many messages of the system log hold the text.
    int logged(const std::string& text) {
        int count = 0;
        for (const std::string& message : log->messages()) {
            // A message counts once, however often it holds the text.
            count += message.find(text) != std::string::npos;
        }
        return count;
    }

    audio_object_id_t device(const std::string& uid) {
        audio_object_id_t id = AUDIO_OBJECT_UNKNOWN;
        // EXPECT rather than ASSERT, since the helper returns a value. On failure the caller gets
        // AUDIO_OBJECT_UNKNOWN and its own ASSERT_NE stops the test.
        EXPECT_EQ(devices->translate_uid(uid, id), AUDIO_NO_ERROR);
        return id;
    }
    // By default the loopback is listed before the master. The first test shows the combine sink
    // still lists speakers first.
    audio_object_id_t make_multi_output(std::vector<std::string> subdevices = {LOOPBACK, "speakers"}) {
        aggregate_description_t description;
        description.name = "Tavrine Multi-Output Device";
        description.uid = MULTI_OUTPUT;
        description.subdevices = subdevices;
        description.master = "speakers";
        description.stacked = true;
        audio_object_id_t aggregate = AUDIO_OBJECT_UNKNOWN;
        EXPECT_EQ(devices->create_aggregate(description, aggregate), AUDIO_NO_ERROR);
        return aggregate;
    }

    // The declaration order makes devices destroyed first, then server, then log. So the backend's
    // teardown still has a live server to clean up and a log to write to.
    std::shared_ptr<StderrSystemLog> log = std::make_shared<StderrSystemLog>();
    std::unique_ptr<PrivatePulseServer> server;
    std::unique_ptr<DesktopAudioDevices> devices;
};

TEST_F(DesktopAudio, TheLoopbackIsANullSinkAndTheMultiOutputDeviceACombineSinkThatCanBeTheDefault) {
    // The loopback is loaded lazily: before any call, no null-sink module names it.
    EXPECT_EQ(modules("module-null-sink", LOOPBACK), 0)
        << "nothing is asked of the server before the first call";
    const audio_object_id_t loopback = device(LOOPBACK);
    ASSERT_NE(loopback, AUDIO_OBJECT_UNKNOWN);
    // The loopback sink is checked by name, module and format in one search of the short sink
    // listing.
    EXPECT_NE(
        pactl("list short sinks").find(std::string(LOOPBACK) + "\tmodule-null-sink.c\tfloat32le 2ch 48000Hz"),
        std::string::npos);
    audio_object_id_t speakers = AUDIO_OBJECT_UNKNOWN;
    ASSERT_EQ(devices->default_output(speakers), AUDIO_NO_ERROR);
    EXPECT_EQ(speakers, device("speakers")) << "adding the loopback leaves the default alone";
    uint32_t channels = 0;
    ASSERT_EQ(devices->output_channel_count(loopback, channels), AUDIO_NO_ERROR);
    EXPECT_EQ(channels, 2u);

    // Listed with the master first, whatever the order asked for.
    const audio_object_id_t multi_output = make_multi_output();
    ASSERT_NE(multi_output, AUDIO_OBJECT_UNKNOWN);
    // The slaves are listed master first, although make_multi_output asked for LOOPBACK first.
    EXPECT_EQ(modules("module-combine-sink", std::string("slaves=speakers,") + LOOPBACK), 1);
    std::string master;
    ASSERT_EQ(devices->aggregate_master(multi_output, master), AUDIO_NO_ERROR);
    EXPECT_EQ(master, "speakers");
    std::vector<audio_object_id_t> list;
    ASSERT_EQ(devices->devices(list), AUDIO_NO_ERROR);
    // Devices are listed in the order they came to exist: the server's speakers, then the
    // loopback, then the aggregate.
    EXPECT_EQ(list, (std::vector<audio_object_id_t>{speakers, loopback, multi_output}));

    ASSERT_EQ(devices->set_default_output(multi_output), AUDIO_NO_ERROR);
    EXPECT_EQ(default_sink(), MULTI_OUTPUT);
    // Destroying the aggregate that is the default hands the default back to speakers and unloads
    // its combine module.
    ASSERT_EQ(devices->destroy_aggregate(multi_output), AUDIO_NO_ERROR);
    EXPECT_EQ(default_sink(), "speakers");
    EXPECT_EQ(modules("module-combine-sink"), 0);
}

TEST_F(DesktopAudio, OnlyAStackedAggregateOfSinksThereAreWithAPlainNameIsMade) {
    const audio_object_id_t loopback = device(LOOPBACK);
    struct {
        const char* uid;
        std::vector<std::string> subdevices;
        bool stacked;
        audio_status_t status;
    } const cases[] = {
        {"multi sink_name=x", {LOOPBACK}, true, AUDIO_UNSUPPORTED},  // would add module arguments
        {"", {LOOPBACK}, true, AUDIO_UNSUPPORTED},
        {"multi", {LOOPBACK}, false, AUDIO_UNSUPPORTED},
        {"multi", {"no.such.sink"}, true, AUDIO_UNSUPPORTED},
        {"multi", {"no.such.sink", LOOPBACK}, true, AUDIO_NO_ERROR},
    };
    for (const auto& c : cases) {
        audio_object_id_t made = AUDIO_OBJECT_UNKNOWN;
        EXPECT_EQ(
            devices->create_aggregate(
                aggregate_description_t{"A \"quoted' name", c.uid, c.subdevices, LOOPBACK, c.stacked}, made),
            c.status)
            << c.uid;
    }
    // Only the last row made a module. Its slaves are just LOOPBACK followed by a space, so
    // no.such.sink was left out.
    EXPECT_EQ(modules("module-combine-sink"), 1);
    EXPECT_EQ(modules("module-combine-sink", std::string("sink_name=multi slaves=") + LOOPBACK + " "), 1);
    // Both quote characters of the description became underscores.
    EXPECT_NE(pactl("list sinks").find("Description: A _quoted_ name"), std::string::npos);

    // Buffer sizes at their limits and past them.
    const std::pair<uint32_t, audio_status_t> sizes[] = {
        {14, AUDIO_UNSUPPORTED}, {15, AUDIO_NO_ERROR}, {4096, AUDIO_NO_ERROR}, {4097, AUDIO_UNSUPPORTED}};
    for (const auto& size : sizes) {
        EXPECT_EQ(devices->set_buffer_frame_size(loopback, size.first), size.second) << size.first;
    }
}

TEST_F(DesktopAudio, TheServiceLeavesNothingBehindAndRestoresTheDefault) {
    // A loopback left by an earlier run is taken over, not doubled.
    ASSERT_NE(pactl(std::string("load-module module-null-sink sink_name=") + LOOPBACK), "");
    const audio_object_id_t multi_output = make_multi_output();
    ASSERT_EQ(devices->set_default_output(multi_output), AUDIO_NO_ERROR);
    // One module, not two: the backend used the existing sink rather than loading its own.
    EXPECT_EQ(modules("module-null-sink", LOOPBACK), 1);
    // Destroying the backend must undo its changes. That includes unloading the loopback that
    // pactl loaded and giving the default back to speakers.
    devices.reset();
    EXPECT_EQ(default_sink(), "speakers");
    EXPECT_EQ(modules("module-combine-sink"), 0);
    EXPECT_EQ(modules("module-null-sink", LOOPBACK), 0);
    EXPECT_EQ(modules("module-null-sink", "speakers"), 1) << "what the service did not make stays";
}

TEST_F(DesktopAudio, AToneInTheDefaultOutputReachesTheLoopbackOnlyWhileTheMultiOutputDeviceIsTheDefault) {
    const audio_object_id_t loopback = device(LOOPBACK);
    // At volume 1.0 the loopback passes the tone at its level, which hears_tone's RMS window
    // relies on.
    ASSERT_EQ(devices->set_output_volume(loopback, 1.0f), AUDIO_NO_ERROR);
    ASSERT_EQ(devices->set_buffer_frame_size(loopback, CYCLE_FRAMES), AUDIO_NO_ERROR);
    audio_stream_format_t format{};
    ASSERT_EQ(devices->output_stream_format(loopback, format), AUDIO_NO_ERROR);
    EXPECT_EQ(format.sample_rate, 48000.0);
    EXPECT_EQ(format.format_flags, AUDIO_FORMAT_FLAG_FLOAT | AUDIO_FORMAT_FLAG_PACKED);
    // 8 bytes per frame is two channels of 4-byte float.
    EXPECT_EQ(format.bytes_per_frame, 8u);

    TonePlayer tone(server->server());  // playing to the speakers before the capture starts
    Cycles cycles;
    audio_io_proc_id_t proc = 0;
    ASSERT_EQ(devices->create_io_proc(loopback, &Cycles::proc, &cycles, proc), AUDIO_NO_ERROR);
    ASSERT_EQ(devices->start_io_proc(loopback, proc), AUDIO_NO_ERROR);
    // An RMS below 1.0 in 16-bit units is silence. While speakers is the default, the loopback
    // must not receive the tone.
    EXPECT_LT(cycles.next(4).rms, 1.0) << "the loopback hears nothing of the speakers' sound";

    const audio_object_id_t multi_output = make_multi_output();
    // TonePlayer's stream plays to the default sink, so making the multi-output device the default
    // moves the tone into the loopback. The 100 ms buffering keeps that move quick.
    ASSERT_EQ(devices->set_default_output(multi_output), AUDIO_NO_ERROR);
    EXPECT_TRUE(hears_tone(cycles));
    EXPECT_FALSE(tone.failed());

    ASSERT_EQ(devices->destroy_aggregate(multi_output), AUDIO_NO_ERROR);
    // This retries because the tone leaves the loopback only after the stream has moved back.
    EXPECT_TRUE(eventually([&] { return cycles.next(4).rms < 1.0; }))
        << "the tone went back to the speakers alone";
    ASSERT_EQ(devices->destroy_io_proc(loopback, proc), AUDIO_NO_ERROR);
    {
        std::lock_guard<std::mutex> lock(cycles.mutex);
        // Every cycle, including those around the switches, kept the 1920-frame size set above.
        for (const std::vector<float>& cycle : cycles.cycles) {
            ASSERT_EQ(cycle.size(), CYCLE_FRAMES * 2);
        }
    }

    // Again in the capture's order: the multi-output device first, then the recording.
    ASSERT_EQ(devices->set_default_output(make_multi_output()), AUDIO_NO_ERROR);
    Cycles again;
    ASSERT_EQ(devices->create_io_proc(loopback, &Cycles::proc, &again, proc), AUDIO_NO_ERROR);
    ASSERT_EQ(devices->start_io_proc(loopback, proc), AUDIO_NO_ERROR);
    EXPECT_TRUE(hears_tone(again));
    ASSERT_EQ(devices->destroy_io_proc(loopback, proc), AUDIO_NO_ERROR);
}

TEST_F(DesktopAudio, WithoutAServerCallsFailAtOnceAndSayWhy) {
    // A socket path that cannot exist, so connecting is refused at once.
    const std::string nowhere = "unix:/nonexistent/tavrine/native";
    const std::chrono::milliseconds timeout = must_happen();
    devices = make_devices(nowhere, timeout);
    const auto started = std::chrono::steady_clock::now();
    // 7 is only a starting value; the test checks the returned status, not the id.
    audio_object_id_t id = 7;
    EXPECT_EQ(devices->translate_uid(LOOPBACK, id), AUDIO_HARDWARE_NOT_RUNNING);
    std::vector<audio_object_id_t> list;
    EXPECT_EQ(devices->devices(list), AUDIO_HARDWARE_NOT_RUNNING);
    // Both calls, including the second, took less than half the timeout: a refused connection is
    // reported without waiting.
    EXPECT_LT(ms_since(started), (timeout / 2).count());  // neither waited for the timeout
    EXPECT_TRUE(logged("the sound server \"" + nowhere + "\" is not available: Connection refused"));
    // Having no server does not change recording authorization.
    EXPECT_EQ(devices->recording_authorization(), recording_authorization_t::authorized);
}

// How a server goes away under a running recording.
struct loss_t {
    // The suffix of the parameterized test's name.
    const char* name;
    // Sent to the server: SIGKILL ends it, while SIGSTOP leaves it alive but no longer answering.
    int signal;
};

class LostServer : public DesktopAudio, public ::testing::WithParamInterface<loss_t> {};

TEST_P(LostServer, GivesAnErrorWithinTheTimeoutAndNoHang) {
    // Long beside what a call that does not wait takes on a busy machine.
    const auto timeout = 5000ms;
    devices = make_devices(server->server(), timeout);
    const audio_object_id_t loopback = device(LOOPBACK);
    Cycles cycles;
    audio_io_proc_id_t proc = 0;
    ASSERT_EQ(devices->create_io_proc(loopback, &Cycles::proc, &cycles, proc), AUDIO_NO_ERROR);
    ASSERT_EQ(devices->start_io_proc(loopback, proc), AUDIO_NO_ERROR);
    // Two cycles show that recording is really running before the server goes away.
    ASSERT_TRUE(eventually([&] { return cycles.count() >= 2; }));

    ASSERT_EQ(::kill(server->pid(), GetParam().signal), 0);
    const auto lost = std::chrono::steady_clock::now();
    std::vector<audio_object_id_t> list;
    EXPECT_EQ(devices->devices(list), AUDIO_HARDWARE_NOT_RUNNING);
    // The first call after the loss reports it and logs it once.
    EXPECT_EQ(logged("lost the sound server"), 1);
    // A server that hangs is not asked again before one timeout has passed:
    // the call neither waits nor tries to connect.
    const auto again = std::chrono::steady_clock::now();
    audio_object_id_t id = AUDIO_OBJECT_UNKNOWN;
    // Within one timeout of the loss, a second call fails at once. No connection is tried, as the
    // missing "is not available" message shows: the test without a server shows that message comes
    // from a failed connect.
    EXPECT_EQ(devices->default_output(id), AUDIO_HARDWARE_NOT_RUNNING);
    EXPECT_LT(ms_since(again), (timeout / 2).count());
    EXPECT_EQ(logged("is not available"), 0);
    // Tearing down the recording still succeeds with the server gone.
    EXPECT_EQ(devices->destroy_io_proc(loopback, proc), AUDIO_NO_ERROR);
    // The whole loss sequence, including the first call's detection, finished within two timeouts.
    EXPECT_LT(ms_since(lost), (2 * timeout).count());

    // Only a stopped server can resume; a killed one stays gone.
    if (GetParam().signal == SIGSTOP) {
        // Once it answers again it is used again, with the loopback it has.
        ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
        // This retries until the backend asks the server again, after the timeout has passed.
        EXPECT_TRUE(eventually([&] { return devices->devices(list) == AUDIO_NO_ERROR; }));
        // The loopback is still the one module: the resumed server's sink is reused, not loaded
        // again.
        EXPECT_EQ(modules("module-null-sink", LOOPBACK), 1);
        devices.reset();
        EXPECT_EQ(modules("module-null-sink", LOOPBACK), 0);
    }
}

// The name callback gives each instance its loss_t name, for example
// LostServer.GivesAnErrorWithinTheTimeoutAndNoHang/Killed under the Desktop prefix.
INSTANTIATE_TEST_SUITE_P(Desktop, LostServer,
                         ::testing::Values(loss_t{"Killed", SIGKILL}, loss_t{"Stopped", SIGSTOP}),
                         [](const ::testing::TestParamInfo<loss_t>& info) { return info.param.name; });

}  // namespace
