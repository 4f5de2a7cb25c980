// test-labels: tsan
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_converter.h"
#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/eventually.h"
#include "test_support/wait_limits.h"

namespace {

using namespace Platform;

// Used by make_aggregate, and again by a second aggregate that must be refused for reusing it.
const char* const AGGREGATE_UID = "test.aggregate";

// Keeps the input of each I/O cycle; can hold a cycle up for a while.
struct CycleRecorder {
    // Guards cycles and threads, which proc writes on the service's I/O thread while the test
    // thread reads them.
    std::mutex mutex;
    std::vector<std::vector<float>> cycles;
    std::vector<std::thread::id> threads;
    // True for the whole callback, hold included, so a test can catch a cycle in flight.
    std::atomic<bool> in_cycle{false};
    std::atomic<int> hold_ms{0};

    // Copies the first buffer's floats, which is size / 4 of them: 1920 stereo frames give 15360
    // bytes, or 3840 floats. A cycle with no buffers still records an empty vector, so it still
    // counts.
    static audio_status_t proc(audio_object_id_t /*device*/, const audio_buffer_list_t& input, void* user) {
        auto* self = static_cast<CycleRecorder*>(user);
        self->in_cycle = true;
        std::vector<float> samples;
        if (input.count > 0) {
            const auto* data = static_cast<const float*>(input.buffers[0].data);
            samples.assign(data, data + input.buffers[0].size / sizeof(float));
        }
        // The hold comes before the record, so a held cycle counts only once it ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(self->hold_ms.load()));
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->cycles.push_back(std::move(samples));
            self->threads.push_back(std::this_thread::get_id());
        }
        self->in_cycle = false;
        return AUDIO_NO_ERROR;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return cycles.size();
    }
};

// The frequency of a stereo float signal by its rising zero crossings.
double frequency_of(const std::vector<float>& stereo) {
    // Counts rises from negative to non-negative on the left channel (even indices), then divides
    // by the length in seconds at 48 kHz. For example, 3840 floats are 1920 frames, or 40 ms, and
    // 17 crossings give 425 Hz.
    int crossings = 0;
    for (size_t i = 2; i < stereo.size(); i += 2) {
        crossings += stereo[i - 2] < 0 && stereo[i] >= 0 ? 1 : 0;
    }
    return crossings * 48000.0 / double(stereo.size() / 2);
}

class AudioDevicesContract : public ::testing::TestWithParam<std::string> {
protected:
    // Starts the backend on a machine with sound, then finds the loopback by its UID and the
    // default output and its UID. simulation is null for backends without audio simulation.
    void SetUp() override {
        machine_t machine;
        machine.sound = true;
        driver = BackendDriver::start(GetParam(), machine);
        ASSERT_TRUE(driver);
        roles = &driver->roles();
        devices = roles->audio_devices.get();
        simulation = roles->simulation.audio_devices.get();
        ASSERT_EQ(devices->translate_uid("TavrineAudioDriver2ch_UID", loopback), AUDIO_NO_ERROR);
        ASSERT_NE(loopback, AUDIO_OBJECT_UNKNOWN);
        ASSERT_EQ(devices->default_output(speakers), AUDIO_NO_ERROR);
        ASSERT_EQ(devices->device_uid(speakers, speakers_uid), AUDIO_NO_ERROR);
    }
    // A stacked aggregate of the speakers and the loopback, with the speakers as master; EXPECT
    // rather than ASSERT, so callers check the id.
    audio_object_id_t make_aggregate() {
        aggregate_description_t description;
        description.name = "Test Multi-Output";
        description.uid = AGGREGATE_UID;
        description.subdevices = {speakers_uid, "TavrineAudioDriver2ch_UID"};
        description.master = speakers_uid;
        description.stacked = true;
        audio_object_id_t aggregate = AUDIO_OBJECT_UNKNOWN;
        EXPECT_EQ(devices->create_aggregate(description, aggregate), AUDIO_NO_ERROR);
        return aggregate;
    }

    std::unique_ptr<BackendDriver> driver;
    Roles* roles = nullptr;
    AudioDeviceService* devices = nullptr;
    AudioDeviceSimulation* simulation = nullptr;
    audio_object_id_t loopback = AUDIO_OBJECT_UNKNOWN;
    audio_object_id_t speakers = AUDIO_OBJECT_UNKNOWN;
    std::string speakers_uid;
};

TEST_P(AudioDevicesContract, DevicesAreFoundByUidAndUnknownOnesAnswerAsSuch) {
    std::vector<audio_object_id_t> list;
    ASSERT_EQ(devices->devices(list), AUDIO_NO_ERROR);
    for (audio_object_id_t device : list) {
        std::string uid;
        audio_object_id_t found = AUDIO_OBJECT_UNKNOWN;
        ASSERT_EQ(devices->device_uid(device, uid), AUDIO_NO_ERROR);
        ASSERT_EQ(devices->translate_uid(uid, found), AUDIO_NO_ERROR);
        EXPECT_EQ(found, device) << uid;
    }
    // Starts at 1234 to show that an unknown UID overwrites the id with AUDIO_OBJECT_UNKNOWN
    // rather than leaving it.
    audio_object_id_t none = 1234;
    EXPECT_EQ(devices->translate_uid("no such device", none), AUDIO_NO_ERROR);
    EXPECT_EQ(none, AUDIO_OBJECT_UNKNOWN);
    std::string uid;
    EXPECT_EQ(devices->device_uid(0xFFFFFF, uid), AUDIO_BAD_OBJECT);
    EXPECT_EQ(devices->set_default_output(0xFFFFFF), AUDIO_BAD_OBJECT);
    EXPECT_EQ(devices->set_output_volume(0xFFFFFF, 1.0f), AUDIO_BAD_OBJECT);

    // Eight bytes per frame are two channels of 32 bits at 48 kHz.
    audio_stream_format_t format{};
    ASSERT_EQ(devices->output_stream_format(loopback, format), AUDIO_NO_ERROR);
    EXPECT_EQ(format.sample_rate, 48000.0);
    EXPECT_EQ(format.format_id, AUDIO_FORMAT_LINEAR_PCM);
    EXPECT_EQ(format.channels_per_frame, 2u);
    EXPECT_EQ(format.bits_per_channel, 32u);
    EXPECT_EQ(format.bytes_per_frame, 8u);
}

TEST_P(AudioDevicesContract, AnAggregateCanBeTheDefaultOutputAndItsDestructionFallsBackToAnOrdinaryOne) {
    const audio_object_id_t aggregate = make_aggregate();
    ASSERT_NE(aggregate, AUDIO_OBJECT_UNKNOWN);
    audio_object_id_t again = AUDIO_OBJECT_UNKNOWN;
    // The same UID is refused whatever the other fields hold.
    EXPECT_NE(devices->create_aggregate(aggregate_description_t{"Twin", AGGREGATE_UID, {}, "", true}, again),
              AUDIO_NO_ERROR);
    std::string master;
    ASSERT_EQ(devices->aggregate_master(aggregate, master), AUDIO_NO_ERROR);
    EXPECT_EQ(master, speakers_uid);
    // Only an aggregate has a master; ordinary devices answer AUDIO_BAD_OBJECT.
    EXPECT_EQ(devices->aggregate_master(speakers, master), AUDIO_BAD_OBJECT);

    ASSERT_EQ(devices->set_default_output(aggregate), AUDIO_NO_ERROR);
    audio_object_id_t current = AUDIO_OBJECT_UNKNOWN;
    ASSERT_EQ(devices->default_output(current), AUDIO_NO_ERROR);
    EXPECT_EQ(current, aggregate);
    ASSERT_EQ(devices->destroy_aggregate(aggregate), AUDIO_NO_ERROR);
    // A second destroy and destroying a non-aggregate both fail alike.
    EXPECT_EQ(devices->destroy_aggregate(aggregate), AUDIO_BAD_OBJECT);
    EXPECT_EQ(devices->destroy_aggregate(speakers), AUDIO_BAD_OBJECT);
    ASSERT_EQ(devices->default_output(current), AUDIO_NO_ERROR);
    EXPECT_EQ(current, speakers);
    if (simulation != nullptr) {
        // The simulation logs every default output in order: the starting speakers, the aggregate,
        // then the fallback.
        EXPECT_EQ(simulation->default_outputs(),
                  (std::vector<audio_object_id_t>{speakers, aggregate, speakers}));
    }
}

TEST_P(AudioDevicesContract, TheLoopbackDeliversOneBufferPerCycleCarryingWhatTheDefaultOutputPlays) {
    // 1920 frames at 48 kHz make 40 ms cycles; a 1-frame buffer is unsupported.
    ASSERT_EQ(devices->set_buffer_frame_size(loopback, 1920), AUDIO_NO_ERROR);
    EXPECT_EQ(devices->set_buffer_frame_size(loopback, 1), AUDIO_UNSUPPORTED);
    const audio_object_id_t aggregate = make_aggregate();
    ASSERT_EQ(devices->set_default_output(aggregate), AUDIO_NO_ERROR);
    CycleRecorder recorder;
    audio_io_proc_id_t proc = 0;
    ASSERT_EQ(devices->create_io_proc(loopback, &CycleRecorder::proc, &recorder, proc), AUDIO_NO_ERROR);
    EXPECT_EQ(recorder.count(), 0u) << "no cycle before the start";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(devices->start_io_proc(loopback, proc), AUDIO_NO_ERROR);
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 6; }));
    // Six cycles of 40 ms take at least five periods.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    if (simulation != nullptr) {
        // Moving the default off the aggregate, then waiting two more cycles, makes the last
        // recorded cycle one that follows the switch.
        ASSERT_EQ(devices->set_default_output(speakers), AUDIO_NO_ERROR);
        const size_t before = recorder.count();
        ASSERT_TRUE(eventually([&] { return recorder.count() >= before + 2; }));
    }
    ASSERT_EQ(devices->destroy_io_proc(loopback, proc), AUDIO_NO_ERROR);
    const size_t count = recorder.count();

    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (size_t i = 0; i < count; ++i) {
        // 1920 frames × 2 channels of floats per cycle.
        ASSERT_EQ(recorder.cycles[i].size(), 1920u * 2) << "cycle " << i;
        EXPECT_NE(recorder.threads[i], std::this_thread::get_id());
    }
    if (simulation != nullptr) {
        // One crossing more or less shifts a 40 ms reading by 25 Hz, so 30 Hz allows one.
        EXPECT_NEAR(frequency_of(recorder.cycles[1]), AudioDeviceSimulation::TONE_HZ, 30);
        const std::vector<float>& last = recorder.cycles.back();
        // Cycles recorded after the default moved to the speakers alone must be silent.
        EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](float x) { return x == 0.0f; }))
            << "the loopback hears nothing once it is out of the default output";
        EXPECT_EQ(simulation->running_io_procs(), 0u);
    }
}

TEST_P(AudioDevicesContract, DestroyingAnIoProcWaitsForTheCycleInFlight) {
    CycleRecorder recorder;
    // The hold keeps a cycle in flight long enough for destroy_io_proc to meet it.
    recorder.hold_ms = 100;
    audio_io_proc_id_t proc = 0;
    ASSERT_EQ(devices->create_io_proc(loopback, &CycleRecorder::proc, &recorder, proc), AUDIO_NO_ERROR);
    ASSERT_EQ(devices->start_io_proc(loopback, proc), AUDIO_NO_ERROR);
    ASSERT_TRUE(eventually([&] { return recorder.in_cycle.load(); }));
    ASSERT_EQ(devices->destroy_io_proc(loopback, proc), AUDIO_NO_ERROR);
    // destroy_io_proc must return only after the held cycle ends.
    EXPECT_FALSE(recorder.in_cycle);
    const size_t count = recorder.count();
    // No new cycles may start after the destroy; the ID then becomes invalid for any call.
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(150)));
    EXPECT_EQ(recorder.count(), count);
    EXPECT_EQ(devices->destroy_io_proc(loopback, proc), AUDIO_BAD_OBJECT);
    EXPECT_EQ(devices->start_io_proc(loopback, proc), AUDIO_BAD_OBJECT);
}

// Destroyed from its own cycle, an I/O procedure ends without waiting for itself.
struct SelfStopper {
    AudioDeviceService* devices;
    audio_object_id_t device;
    audio_io_proc_id_t proc = 0;
    std::atomic<int> cycles{0};

    // Only the first call (cycles++ returns 0) destroys its own procedure; a second call would
    // raise cycles to 2, which the test checks does not happen.
    static audio_status_t run(audio_object_id_t /*device*/, const audio_buffer_list_t& /*input*/,
                              void* user) {
        auto* self = static_cast<SelfStopper*>(user);
        if (self->cycles++ == 0) {
            self->devices->destroy_io_proc(self->device, self->proc);
        }
        return AUDIO_NO_ERROR;
    }
};

TEST_P(AudioDevicesContract, AnIoProcMayBeDestroyedFromItsOwnCycle) {
    // create_io_proc writes stopper.proc before the start, so run reads a valid ID.
    SelfStopper stopper{devices, loopback};
    ASSERT_EQ(devices->create_io_proc(loopback, &SelfStopper::run, &stopper, stopper.proc), AUDIO_NO_ERROR);
    ASSERT_EQ(devices->start_io_proc(loopback, stopper.proc), AUDIO_NO_ERROR);
    ASSERT_TRUE(eventually([&] { return stopper.cycles >= 1; }));
    // The pause gives a surviving procedure time to run a second cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(100)));
    EXPECT_EQ(stopper.cycles, 1);
}

// Answers of access requests, on the thread they come on.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> granted;
    std::vector<std::thread::id> threads;

    // The lambda captures this, so Answers must outlive every completion still pending.
    std::function<void(bool)> completion() {
        return [this](bool answer) {
            std::lock_guard<std::mutex> lock(mutex);
            granted.push_back(answer);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    // False if fewer than count answers arrive within the scaled MUST_HAPPEN_MS.
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)),
                                [&] { return granted.size() >= count; });
    }
};

TEST_P(AudioDevicesContract, RecordingAccessIsAnsweredOnAThreadOfTheService) {
    Answers answers;
    if (simulation == nullptr) {
        // A machine without a user's answer to simulate lets every process record.
        EXPECT_EQ(devices->recording_authorization(), recording_authorization_t::authorized);
        devices->request_recording_access(answers.completion());
        ASSERT_TRUE(answers.wait_for(1));
        EXPECT_EQ(answers.granted, std::vector<bool>{true});
        EXPECT_NE(answers.threads.front(), std::this_thread::get_id());
        return;
    }
    // While undetermined, a request stays pending until the simulated user answers.
    simulation->set_recording_authorization(recording_authorization_t::not_determined);
    devices->request_recording_access(answers.completion());
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(50)));
    EXPECT_TRUE(answers.granted.empty()) << "undecided: the request waits for the user";
    EXPECT_EQ(simulation->recording_requests(), 1u);
    // Answering grants the pending request and sets the authorization to authorized.
    simulation->answer_recording_requests(true);
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(devices->recording_authorization(), recording_authorization_t::authorized);
    // Already authorized: answered true; after the switch to denied, the next is answered false,
    // giving true, true, false in order.
    devices->request_recording_access(answers.completion());
    simulation->set_recording_authorization(recording_authorization_t::denied);
    devices->request_recording_access(answers.completion());
    ASSERT_TRUE(answers.wait_for(3));
    EXPECT_EQ(answers.granted, (std::vector<bool>{true, true, false}));
    for (std::thread::id thread : answers.threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// One instance of each contract test per backend from backends_here.
INSTANTIATE_TEST_SUITE_P(Backends, AudioDevicesContract, ::testing::ValuesIn(backends_here()));

// Packed interleaved PCM with one frame per packet; both byte counts are bits / 8 × channels, e.g.
// 4 for 16-bit stereo.
audio_stream_format_t pcm_format(uint32_t flags, uint32_t bits, uint32_t channels = 2,
                                 double rate = 48000.0) {
    return audio_stream_format_t{
        rate, AUDIO_FORMAT_LINEAR_PCM, flags, bits / 8 * channels, 1, bits / 8 * channels, channels, bits, 0};
}

const audio_stream_format_t FLOAT_STEREO = pcm_format(AUDIO_FORMAT_FLAG_FLOAT | AUDIO_FORMAT_FLAG_PACKED, 32);
const audio_stream_format_t INT16_STEREO =
    pcm_format(AUDIO_FORMAT_FLAG_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_PACKED, 16);

TEST(AudioConverter, FloatBecomesSixteenBitWithClippingAndWholeFramesOnly) {
    std::unique_ptr<AudioConverter> converter;
    ASSERT_EQ(AudioConverter::create(FLOAT_STEREO, INT16_STEREO, converter), AUDIO_NO_ERROR);
    // Scaled by 32768 and clipped: 0.5 → 16384, −1 → −32768, and 1 and 1.5 → 32767. Also −1.5 →
    // −32768 and 1/32768 → 1. Eight floats are 4 frames, filling 16 output bytes.
    const float input[] = {0.0f, 0.5f, -0.5f, -1.0f, 1.0f, 1.5f, -1.5f, 1.0f / 32768};
    int16_t output[8];
    uint32_t size = sizeof(output);
    ASSERT_EQ(converter->convert_buffer(input, sizeof(input), output, size), AUDIO_NO_ERROR);
    EXPECT_EQ(size, sizeof(output));
    EXPECT_EQ(std::vector<int16_t>(output, output + 8),
              (std::vector<int16_t>{0, 16384, -16384, -32768, 32767, 32767, -32768, 1}));

    size = sizeof(output);
    // 4 bytes is one float, half a stereo frame.
    EXPECT_EQ(converter->convert_buffer(input, 4, output, size), AUDIO_BAD_INPUT_SIZE) << "half a frame";
    // One byte short of the 16 needed.
    size = sizeof(output) - 1;
    EXPECT_EQ(converter->convert_buffer(input, sizeof(input), output, size), AUDIO_BAD_OUTPUT_SIZE);

    ASSERT_EQ(AudioConverter::create(INT16_STEREO, FLOAT_STEREO, converter), AUDIO_NO_ERROR);
    // Dividing by 32768: −32768 → −1.0 and 16384 → 0.5.
    const int16_t back_in[] = {-32768, 16384};
    float back_out[2];
    size = sizeof(back_out);
    ASSERT_EQ(converter->convert_buffer(back_in, sizeof(back_in), back_out, size), AUDIO_NO_ERROR);
    EXPECT_EQ(back_out[0], -1.0f);
    EXPECT_EQ(back_out[1], 0.5f);
}

TEST(AudioConverter, RefusesWhatItCannotConvertWithoutResampling) {
    audio_stream_format_t non_interleaved = FLOAT_STEREO;
    non_interleaved.format_flags |= AUDIO_FORMAT_FLAG_NON_INTERLEAVED;
    audio_stream_format_t not_pcm = FLOAT_STEREO;
    not_pcm.format_id = audio_code("aac ");
    // Each pair needs more than a sample-type change: a different rate, mono to stereo, 24-bit
    // input, non-interleaved data, non-PCM data, or an all-zero format. create must fail and leave
    // converter empty.
    const audio_stream_format_t refused[][2] = {
        {pcm_format(AUDIO_FORMAT_FLAG_FLOAT | AUDIO_FORMAT_FLAG_PACKED, 32, 2, 44100.0), INT16_STEREO},
        {pcm_format(AUDIO_FORMAT_FLAG_FLOAT | AUDIO_FORMAT_FLAG_PACKED, 32, 1), INT16_STEREO},
        {pcm_format(AUDIO_FORMAT_FLAG_SIGNED_INTEGER | AUDIO_FORMAT_FLAG_PACKED, 24), INT16_STEREO},
        {non_interleaved, INT16_STEREO},
        {not_pcm, INT16_STEREO},
        {audio_stream_format_t{}, INT16_STEREO},
    };
    for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
        std::unique_ptr<AudioConverter> converter;
        EXPECT_EQ(AudioConverter::create(refused[i][0], refused[i][1], converter), AUDIO_FORMAT_NOT_SUPPORTED)
            << "case " << i;
        EXPECT_FALSE(converter);
    }
}

}  // namespace
