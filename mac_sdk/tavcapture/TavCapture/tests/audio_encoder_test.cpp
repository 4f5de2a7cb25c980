/*
 * These tests check how AudioEncoder turns raw 16-bit stereo PCM into Opus packets, using a
 * subclass that keeps every packet and can make encodeFrame fail. Bytes given to encode collect in
 * a buffer. Each complete frame goes through encodeFrame, and the packet it makes goes to the
 * delegate, here the encoder itself. The tests check the packet count, the leftover bytes and the
 * frame order, the packet format, that the encoder does nothing before open or after destory, and
 * that the buffer holds at most one second while encoding fails.
 */
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/AudioEncoder.h"
#include "support/host_fixture.h"
#include "test_support/audio_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;

// Keeps every packet; can make the encoding fail, and notes the first sample
// of each frame it encoded.
class TestEncoder : public AudioEncoder, public AudioEncoderDelegate {
public:
    // The encoder is its own delegate, so every packet it delivers lands in packets.
    explicit TestEncoder(std::shared_ptr<Platform::SystemLog> log) : AudioEncoder(std::move(log)) {
        setDelegate(this);
    }
    void audioEncoderDidEncoder(AudioEncoder* /*encoder*/, const uint8_t* data, int32_t len) override {
        packets.emplace_back(data, data + len);
    }

    bool failing = false;
    std::vector<bytes> packets;
    std::vector<int16_t> first_samples;

protected:
    // While failing, the Opus error code stands where a packet length would be, and no first
    // sample is noted.
    int32_t encodeFrame(const int16_t* pcm, uint8_t* packet, int32_t maxBytes) override {
        if (failing) {
            return OPUS_INTERNAL_ERROR;
        }
        first_samples.push_back(pcm[0]);
        return AudioEncoder::encodeFrame(pcm, packet, maxBytes);
    }
};

// Frames whose every sample is the frame's number.
bytes numbered_frames(int16_t first, size_t count) {
    bytes pcm;
    for (size_t frame = 0; frame < count; ++frame) {
        // FRAME_BYTES / 2 samples fill exactly one frame, each sample holding the frame's number.
        const std::vector<int16_t> samples(AudioEncoder::FRAME_BYTES / 2, int16_t(first + frame));
        const auto* raw = reinterpret_cast<const uint8_t*>(samples.data());
        pcm.insert(pcm.end(), raw, raw + AudioEncoder::FRAME_BYTES);
    }
    return pcm;
}

// Stereo 16-bit PCM of a tone at half scale.
bytes tone_pcm(double hz, size_t frames) {
    // 4 bytes per frame: a 2-byte sample for each of the two channels.
    bytes pcm(frames * 4);
    for (size_t i = 0; i < frames; ++i) {
        // 16384 is half of the int16 range, at a 48000 Hz rate.
        const int16_t value = int16_t(16384 * std::sin(2 * M_PI * hz * double(i) / 48000.0));
        std::memcpy(&pcm[i * 4], &value, 2);
        std::memcpy(&pcm[i * 4 + 2], &value, 2);
    }
    return pcm;
}

class AudioEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        roles = simulated_platform();
        ASSERT_TRUE(roles);
        // A new encoder on every SetUp; the table test calls SetUp again so each case starts with
        // an empty buffer and no packets.
        encoder.reset(new TestEncoder(roles->system_log));
    }
    size_t logged(const std::string& message) const {
        size_t count = 0;
        for (const std::string& line : roles->simulation.system_log->messages()) {
            count += line == message ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<Platform::Roles> roles;
    std::unique_ptr<TestEncoder> encoder;
};

const char* const DROP_MESSAGE = "audio encoding fails: dropping the oldest sound beyond one second";

TEST_F(AudioEncoderTest, EveryCompleteFrameOfTheBufferLeavesInOrder) {
    struct chunks_case_t {
        std::vector<size_t> chunks;
        size_t packets;
        size_t left;
    };
    // A frame is 960 bytes: {500, 500} makes one packet and leaves 40, {959, 1} completes one
    // frame across two calls, and 7680 is 8 frames.
    const chunks_case_t cases[] = {
        {{500}, 0, 500}, {{500, 500}, 1, 40},           {{960, 960, 960}, 3, 0},
        {{7680}, 8, 0},  {{7680, 7680 + 500}, 16, 500}, {{959, 1}, 1, 0},
    };
    for (const chunks_case_t& c : cases) {
        SetUp();
        encoder->open();
        // Frames are numbered from 1, so packet i's first sample must be 1 + i.
        const bytes pcm = numbered_frames(1, 20);
        size_t offset = 0;
        for (size_t size : c.chunks) {
            encoder->encode(pcm.data() + offset, size);
            offset += size;
        }
        EXPECT_EQ(encoder->packets.size(), c.packets) << c.chunks.size() << " chunks, first " << c.chunks[0];
        EXPECT_EQ(encoder->bufferedBytes(), c.left);
        std::vector<int16_t> expected;
        for (size_t i = 0; i < c.packets; ++i) {
            expected.push_back(int16_t(1 + i));
        }
        EXPECT_EQ(encoder->first_samples, expected);
    }
}

TEST_F(AudioEncoderTest, PacketsAreFiveMillisecondsOfNarrowbandAtAConstantRateAndDecodeToTheTone) {
    encoder->open();
    // 24000 stereo frames make 96000 bytes, which split into 100 frames of 960 bytes, each 5 ms.
    encoder->encode(tone_pcm(440, 48000 / 2));
    ASSERT_EQ(encoder->packets.size(), 100u);
    AudioDecoder decoder;
    for (const bytes& packet : encoder->packets) {
        // 160 kbit/s for 5 ms, every packet alike.
        EXPECT_EQ(packet.size(), 100u);
        EXPECT_EQ(opus_packet_get_bandwidth(packet.data()), OPUS_BANDWIDTH_NARROWBAND);
        EXPECT_EQ(opus_packet_get_samples_per_frame(packet.data(), 48000), 240);
        EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 2);
        ASSERT_TRUE(decoder.decode(packet.data(), packet.size()));
    }
    // Channel 1 from frame 4800 over 9600 frames, which skips the start of the decoded sound.
    const tone_t tone = measure_tone(decoder.samples(), 2, 1, 4800, 9600, 440);
    EXPECT_GT(tone.share, 0.8);
    EXPECT_GT(tone.rms, 5000);
    // Almost no energy at 1000 Hz shows that the 440 Hz tone is all that comes through.
    EXPECT_LT(measure_tone(decoder.samples(), 2, 1, 4800, 9600, 1000).share, 0.05);
}

TEST_F(AudioEncoderTest, NothingHappensBeforeOpenOrAfterDestory) {
    // Before open, encode neither buffers nor encodes.
    encoder->encode(numbered_frames(1, 2));
    EXPECT_FALSE(encoder->isOpen());
    EXPECT_EQ(encoder->bufferedBytes(), 0u);
    encoder->open();
    encoder->encode(numbered_frames(1, 1));
    encoder->destory();
    // After destory, only the one packet from before is kept and the buffer is empty.
    encoder->encode(numbered_frames(2, 2));
    EXPECT_EQ(encoder->packets.size(), 1u);
    EXPECT_EQ(encoder->bufferedBytes(), 0u);
}

TEST_F(AudioEncoderTest, WhileEncodingFailsTheBufferHoldsAtMostOneSecondDroppingTheOldestFrames) {
    // 200 frames of 960 bytes make 192000 bytes, one second of 48 kHz 16-bit stereo.
    const size_t limit_frames = AudioEncoder::BUFFER_LIMIT / AudioEncoder::FRAME_BYTES;
    ASSERT_EQ(limit_frames, 200u);
    encoder->open();
    encoder->failing = true;
    // At the limit nothing is dropped.
    encoder->encode(numbered_frames(0, limit_frames));
    EXPECT_EQ(encoder->bufferedBytes(), AudioEncoder::BUFFER_LIMIT);
    EXPECT_EQ(logged(DROP_MESSAGE), 0u);
    // Past it the oldest whole frames go, a partial frame at the end stays.
    encoder->encode(numbered_frames(int16_t(limit_frames), 3));
    EXPECT_EQ(encoder->bufferedBytes(), AudioEncoder::BUFFER_LIMIT);
    // 100 more bytes push the total over the limit by 100, and a whole frame goes (frame 3),
    // leaving frames 4 to 202 and the partial frame: LIMIT - 960 + 100.
    encoder->encode(numbered_frames(int16_t(limit_frames + 3), 1).data(), 100);
    EXPECT_EQ(encoder->bufferedBytes(), AudioEncoder::BUFFER_LIMIT - AudioEncoder::FRAME_BYTES + 100);
    // The two drops in one run of failures log the message only once.
    EXPECT_EQ(logged(DROP_MESSAGE), 1u);
    EXPECT_TRUE(encoder->packets.empty());

    // Once encoding works again the oldest frame kept leaves first.
    encoder->failing = false;
    // An empty encode flushes what is held: 199 packets, frames 4 to 202, with the 100-byte
    // partial frame still buffered.
    encoder->encode(nullptr, 0);
    ASSERT_EQ(encoder->packets.size(), limit_frames - 1);
    EXPECT_EQ(encoder->first_samples.front(), 4);
    EXPECT_EQ(encoder->first_samples.back(), int16_t(limit_frames + 2));
    EXPECT_EQ(encoder->bufferedBytes(), 100u);

    // A later run of failures is logged again, once.
    encoder->failing = true;
    for (int i = 0; i < 3; ++i) {
        // The first fill already exceeds the limit with the 100 bytes held; the three fills
        // together add a single log line.
        encoder->encode(numbered_frames(0, limit_frames));
    }
    EXPECT_EQ(logged(DROP_MESSAGE), 2u);
}

}  // namespace
