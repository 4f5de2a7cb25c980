// test-labels: tsan
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/AudioCaptureManager.h"
#include "TavCapture/AudioEncoder.h"
#include "support/capture_host.h"
#include "test_support/audio_decoder.h"
#include "test_support/eventually.h"

namespace {

using Platform::audio_object_id_t;
using Platform::AudioDeviceSimulation;
using Platform::recording_authorization_t;

// The system log line counted to tell whether a data start met a refused recording permission; the
// permission test expects one more of it for every authorization other than authorized.
const char* const REFUSED = "录音权限被拒绝";
// The bytes ahead of the Opus data in each 0x61 message: a u64 at offset 0, a u32 at 8 and, at 12,
// a u32 holding the length of the data after them.
const size_t PACKET_DATA_SIZE = 16;

// A capture host whose display has its capturer, so data starts reach the sound.
class AudioCapture : public CaptureHostFixture {
protected:
    void SetUp() override {
        CaptureHostFixture::SetUp();
        // Every test runs on a freshly started host, so no audio state or default output carries
        // over from one test to the next.
        start_host("");
        // Exactly one record must come back, so that the single display's data start can reach the
        // sound.
        ASSERT_EQ(set_video_params({{}}).size(), 1u);
        // Every expected default output below is one of these two ids, so a lookup that leaves
        // zero stops the fixture here rather than making the comparisons meaningless.
        roles->audio_devices->translate_uid(AudioDeviceSimulation::SPEAKERS_UID, speakers);
        roles->audio_devices->translate_uid(AudioDeviceSimulation::LOOPBACK_UID, loopback);
        ASSERT_NE(speakers, 0u);
        ASSERT_NE(loopback, 0u);
    }
    AudioDeviceSimulation& simulation() { return *roles->simulation.audio_devices; }
    AudioCaptureManager& audio() { return *manager->audioCaptureManager(); }
    // Stays 0 when the platform query does not fill in a device.
    audio_object_id_t default_output() {
        audio_object_id_t device = 0;
        roles->audio_devices->default_output(device);
        return device;
    }
    // A data start with only the sound switched as asked, as the session manager calls it.
    bool data_start_audio(bool on) {
        // One value-initialized switch record with only its audio field set, so nothing but the
        // sound is asked for.
        std::vector<data_switch_t> switches(1);
        switches[0].audio = on ? 1 : 0;
        return av().do_data_start(switches);
    }
    // Nothing records and the default output is the one before.
    void expect_stopped(audio_object_id_t restored) {
        // Besides the manager's own flag, the simulation must show no I/O proc still running and
        // no aggregate device left behind, so a stop that only clears the flag fails here.
        EXPECT_FALSE(audio().isRunning());
        EXPECT_EQ(simulation().running_io_procs(), 0u);
        EXPECT_TRUE(simulation().aggregates().empty());
        EXPECT_EQ(default_output(), restored);
    }

    // Filled in SetUp from the simulation's fixed UIDs and compared against the default output in
    // every test.
    audio_object_id_t speakers = 0;
    audio_object_id_t loopback = 0;
};

TEST_F(AudioCapture, TheSoundReachesTheControllerAsOpusThatCarriesTheTone) {
    // A non-empty reply means the session manager answered the data start.
    ASSERT_FALSE(data_start(*controller, {stream_switches_t{0, true}}).empty());
    ASSERT_TRUE(audio().isRunning());  // started before the reply

    // The multi-output device of the speakers and the loopback plays everything.
    const auto aggregates = simulation().aggregates();
    ASSERT_EQ(aggregates.size(), 1u);
    const Platform::aggregate_description_t& multi = aggregates.begin()->second;
    EXPECT_EQ(multi.name, "Tavrine Multi-Output Device");
    EXPECT_EQ(multi.uid, AudioCaptureManager::MULTI_OUTPUT_DEVICE_UID);
    EXPECT_EQ(multi.subdevices, (std::vector<std::string>{AudioDeviceSimulation::SPEAKERS_UID,
                                                          AudioDeviceSimulation::LOOPBACK_UID}));
    EXPECT_EQ(multi.master, AudioDeviceSimulation::SPEAKERS_UID);
    EXPECT_TRUE(multi.stacked);
    EXPECT_EQ(default_output(), aggregates.begin()->first);
    // The loopback plays at full volume, so the recorded sound is not attenuated.
    EXPECT_EQ(simulation().volumes()[loopback], 1.0f);
    // One I/O buffer of 1920 frames; the tone check below skips two of them, 3840 frames.
    EXPECT_EQ(simulation().buffer_frame_size(loopback), 1920u);

    AudioDecoder decoder;
    // 64 packets give at least the 3840 + 9600 frames that the tone check reads.
    for (int i = 0; i < 64; ++i) {
        bytes_t body;
        ASSERT_TRUE(controller->wait_message(0x61, body)) << "packet " << i;
        ASSERT_GT(body.size(), PACKET_DATA_SIZE);
        // Both header fields are zero for this first display's stream.
        EXPECT_EQ(get_u64(body, 0), 0u);
        EXPECT_EQ(get_u32(body, 8), 0u);
        // The length field must match the rest of the body exactly, and that rest must decode as
        // one Opus packet.
        ASSERT_EQ(get_u32(body, 12), body.size() - PACKET_DATA_SIZE);
        ASSERT_TRUE(decoder.decode(body.data() + PACKET_DATA_SIZE, body.size() - PACKET_DATA_SIZE));
    }
    // Past the first two I/O cycles, 200 ms of the tone on both channels.
    for (unsigned channel = 0; channel < 2; ++channel) {
        const tone_t tone =
            measure_tone(decoder.samples(), 2, channel, 3840, 9600, AudioDeviceSimulation::TONE_HZ);
        // At least 80% of the energy at the tone and an RMS above 5000 show real sound, not
        // silence or noise.
        EXPECT_GT(tone.share, 0.8) << "channel " << channel;
        EXPECT_GT(tone.rms, 5000) << "channel " << channel;
    }

    // The stop waits for the I/O cycle in progress, which sends what it
    // encodes: all the sound comes before the reply.
    ASSERT_FALSE(data_start(*controller, {stream_switches_t{0, false}}).empty());
    // The default output goes back to the speakers that were the default before the start.
    expect_stopped(speakers);
    bytes_t body;
    // A zero wait drains the packets that were already queued before the reply.
    while (controller->wait_message(0x61, body, 0)) {
    }
    // Then 300 ms with no 0x61 message shows that nothing was encoded after the stop.
    EXPECT_TRUE(controller->no_message(0x61, 300)) << "sound after the audio stop";
}

TEST_F(AudioCapture, EveryStopRestoresTheDefaultOutputAndASecondStartChangesNothing) {
    // The simulation's record of default outputs begins with the speakers set before any start.
    std::vector<audio_object_id_t> expected_defaults{speakers};
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(data_start_audio(true));
        ASSERT_TRUE(audio().isRunning());
        const audio_object_id_t multi = audio().multiOutputAudioDevice();
        EXPECT_EQ(default_output(), multi);
        // A second start while recording must keep the same device, make no new aggregate (one per
        // round in all) and run a single I/O proc.
        ASSERT_TRUE(data_start_audio(true));
        EXPECT_EQ(audio().multiOutputAudioDevice(), multi);
        EXPECT_EQ(simulation().aggregates_created(), unsigned(round + 1));
        EXPECT_EQ(simulation().running_io_procs(), 1u);
        // A capture stop and a data start with the sound off both end it.
        if (round == 1) {
            ASSERT_TRUE(manager->captureStop());
        } else {
            ASSERT_TRUE(data_start_audio(false));
        }
        expect_stopped(speakers);
        // Each round adds two switches: to the multi-output device, then back to the speakers.
        expected_defaults.insert(expected_defaults.end(), {multi, speakers});
    }
    // A stop with nothing recording still makes the saved output the default.
    ASSERT_EQ(roles->audio_devices->set_default_output(loopback), Platform::AUDIO_NO_ERROR);
    ASSERT_TRUE(manager->captureStop());
    expect_stopped(speakers);
    expected_defaults.insert(expected_defaults.end(), {loopback, speakers});
    // Nine entries in all: the first speakers, three rounds of two, then the loopback and the
    // speakers.
    EXPECT_EQ(simulation().default_outputs(), expected_defaults);
}

TEST_F(AudioCapture, AMultiOutputDeviceLeftByACrashedRunIsReplacedAndNeverRestored) {
    const audio_object_id_t headphones = simulation().add_output_device("Headphones_UID");
    struct leftover_case_t {
        const char* master;
        audio_object_id_t restored;
    };
    // Its own master while it exists, or else the first ordinary output.
    const leftover_case_t cases[] = {{"Headphones_UID", headphones}, {"Unplugged_UID", speakers}};
    for (const leftover_case_t& c : cases) {
        Platform::aggregate_description_t left;
        left.name = "Tavrine Multi-Output Device";
        left.uid = AudioCaptureManager::MULTI_OUTPUT_DEVICE_UID;
        left.subdevices = {c.master, AudioDeviceSimulation::LOOPBACK_UID};
        left.master = c.master;
        left.stacked = true;
        audio_object_id_t leftover = 0;
        // A leftover with the manager's own UID, made the default as a run that ended without
        // restoring would leave it.
        ASSERT_EQ(roles->audio_devices->create_aggregate(left, leftover), Platform::AUDIO_NO_ERROR);
        ASSERT_EQ(roles->audio_devices->set_default_output(leftover), Platform::AUDIO_NO_ERROR);

        ASSERT_TRUE(data_start_audio(true));
        const auto aggregates = simulation().aggregates();
        ASSERT_EQ(aggregates.size(), 1u) << c.master;
        // Only the new aggregate remains; the leftover's id is gone from the simulation.
        EXPECT_EQ(aggregates.count(leftover), 0u) << "the leftover is destroyed";
        EXPECT_EQ(aggregates.begin()->second.master,
                  c.restored == headphones ? "Headphones_UID" : AudioDeviceSimulation::SPEAKERS_UID);
        // The output saved for restoring is the leftover's master, never the leftover itself.
        EXPECT_EQ(audio().defaultOutputDevice(), c.restored);
        EXPECT_EQ(default_output(), aggregates.begin()->first);

        ASSERT_TRUE(manager->captureStop());
        expect_stopped(c.restored);
    }
}

TEST_F(AudioCapture, WithoutTheLoopbackDriverNothingRecordsAndTheNextStartReplacesTheDevice) {
    // Without the loopback driver there is nothing to record from, yet the data start still
    // succeeds.
    simulation().set_loopback_installed(false);
    ASSERT_TRUE(data_start_audio(true));
    EXPECT_FALSE(audio().isRunning());
    EXPECT_EQ(simulation().running_io_procs(), 0u);
    // The multi-output device is still made, of the speakers alone, and is the default.
    ASSERT_EQ(simulation().aggregates().size(), 1u);
    EXPECT_EQ(default_output(), audio().multiOutputAudioDevice());
    // The second start destroys the first device and makes a new one: two created and one
    // destroyed, leaving one.
    ASSERT_TRUE(data_start_audio(true));
    EXPECT_EQ(simulation().aggregates_created(), 2u);
    EXPECT_EQ(simulation().aggregates_destroyed(), 1u);
    EXPECT_EQ(simulation().aggregates().size(), 1u);

    // Once the driver is back, the same data start records.
    simulation().set_loopback_installed(true);
    ASSERT_TRUE(data_start_audio(true));
    EXPECT_TRUE(audio().isRunning());
    ASSERT_TRUE(data_start_audio(false));
    expect_stopped(speakers);
}

TEST_F(AudioCapture, TheSoundIsRecordedOnlyOnceTheUserAllowsIt) {
    struct permission_case_t {
        recording_authorization_t authorization;
        // -1 marks the authorizations that never ask the user.
        int answer;  // the user's answer to the request: -1 none asked for, 0 no, 1 yes
        bool records;
    };
    const permission_case_t cases[] = {
        {recording_authorization_t::authorized, -1, true},
        {recording_authorization_t::denied, -1, false},
        {recording_authorization_t::restricted, -1, false},
        {recording_authorization_t::not_determined, 1, true},
        {recording_authorization_t::not_determined, 0, false},
    };
    // Counts the requests expected so far, since the simulation's counter keeps growing across the
    // cases.
    unsigned int requests = 0;
    for (const permission_case_t& c : cases) {
        const std::string label = "authorization " + std::to_string(int(c.authorization));
        simulation().set_recording_authorization(c.authorization);
        const std::vector<std::string> before = roles->simulation.system_log->messages();
        ASSERT_TRUE(data_start_audio(true)) << label;
        const std::vector<std::string> after = roles->simulation.system_log->messages();
        // The log keeps every earlier case's lines, so only a rise in the count since before the
        // start counts as refusal.
        const bool refused = std::count(after.begin(), after.end(), REFUSED) >
                             std::count(before.begin(), before.end(), REFUSED);
        // not_determined logs the refusal too, before the user is asked.
        EXPECT_EQ(refused, c.authorization != recording_authorization_t::authorized) << label;
        if (c.answer >= 0) {
            ++requests;
            // Recording must wait for the answer rather than start on the request.
            EXPECT_FALSE(audio().isRunning()) << label << ": before the answer";
            simulation().answer_recording_requests(c.answer == 1);
        }
        EXPECT_EQ(simulation().recording_requests(), requests) << label;
        // A case that records gets MUST_HAPPEN_MS to start; one that must not is watched for 300
        // ms to stay off.
        EXPECT_EQ(eventually([&] { return audio().isRunning(); }, c.records ? MUST_HAPPEN_MS : 300),
                  c.records)
            << label;
        // Each case ends stopped and restored, so the next one starts clean.
        ASSERT_TRUE(manager->captureStop());
        expect_stopped(speakers);
    }
}

TEST_F(AudioCapture, AnAllowanceThatComesAfterTheSoundWasStoppedStartsNothing) {
    simulation().set_recording_authorization(recording_authorization_t::not_determined);
    ASSERT_TRUE(data_start_audio(true));
    // The stop comes while the request is still open.
    ASSERT_TRUE(manager->captureStop());
    // A yes that comes after the stop must not start recording.
    simulation().answer_recording_requests(true);
    EXPECT_FALSE(eventually([&] { return audio().isRunning(); }, 300));
    expect_stopped(speakers);
    // Asked again, it records at once.
    ASSERT_TRUE(data_start_audio(true));
    // Checked at once, without eventually: with permission now given, the start records before it
    // returns.
    EXPECT_TRUE(audio().isRunning());
    ASSERT_TRUE(data_start_audio(false));
    expect_stopped(speakers);
}

}  // namespace
