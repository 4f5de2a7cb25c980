// test-labels: tsan
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/EncoderDelegate.h"
#include "TavCapture/VideoToolboxEncoder.h"
#include "support/encoder_fixture.h"
#include "support/encoder_output.h"
#include "test_support/eventually.h"

namespace {

using Platform::compression_property_t;
using Platform::property_value_t;

// Records every property a session is given and passes it on to the real one.
class RecordingCompression : public Platform::CompressionService {
public:
    // One set_property call: the key and the value as given.
    struct call_t {
        compression_property_t key;
        property_value_t value;
    };

    explicit RecordingCompression(std::shared_ptr<Platform::CompressionService> real)
        : real_(std::move(real)) {}

    std::unique_ptr<Platform::CompressionSession> create_session(int32_t width, int32_t height,
                                                                 Platform::video_codec_t codec,
                                                                 Platform::CompressionOutputBase* output,
                                                                 int32_t& status) override {
        // A failed real session is passed on as null, with the real status, so the encoder sees
        // the failure unchanged.
        std::unique_ptr<Platform::CompressionSession> session =
            real_->create_session(width, height, codec, output, status);
        if (!session) {
            return nullptr;
        }
        // The wrapper holds the owner by reference, so the RecordingCompression must outlive its
        // sessions; roles->compression keeps it alive by shared_ptr.
        return std::unique_ptr<Platform::CompressionSession>(new Session(*this, std::move(session)));
    }

    std::vector<call_t> calls() const {
        // Under the mutex, because set_property runs on the encoder's side while the test reads.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // prepared_ is atomic, so eventually can poll it without the mutex.
    bool prepared() const { return prepared_; }
    // Cleared between cases, so each encoder's calls are checked alone.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        prepared_ = false;
    }

private:
    class Session : public Platform::CompressionSession {
    public:
        Session(RecordingCompression& owner, std::unique_ptr<Platform::CompressionSession> real)
            : owner_(owner), real_(std::move(real)) {}
        int32_t set_property(compression_property_t key, const property_value_t& value) override {
            {
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                // Recorded under the lock; the call to the real session is made after the lock is
                // released.
                owner_.calls_.push_back(call_t{key, value});
            }
            return real_->set_property(key, value);
        }
        int32_t prepare_to_encode_frames() override {
            owner_.prepared_ = true;
            return real_->prepare_to_encode_frames();
        }
        int32_t encode_frame(std::shared_ptr<const Platform::PixelBuffer> image, Platform::media_time_t time,
                             Platform::media_time_t duration) override {
            return real_->encode_frame(std::move(image), time, duration);
        }
        void invalidate() override { real_->invalidate(); }

    private:
        RecordingCompression& owner_;
        std::unique_ptr<Platform::CompressionSession> real_;
    };

    const std::shared_ptr<Platform::CompressionService> real_;
    mutable std::mutex mutex_;
    std::vector<call_t> calls_;
    std::atomic<bool> prepared_{false};
};

using EncoderTest = EncoderFixture<VideoToolboxEncoder>;

// The parameter picks HEVC when true and H.264 when false; it is passed as the last argument of
// configEcoder.
class EncoderCodecTest : public EncoderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EncoderCodecTest, DecodesBackWithTheHeaderBeforeEveryKeyFrameAndAKeyFrameEveryTwoSecondsOfFrames) {
    const bool h265 = GetParam();
    std::shared_ptr<VideoToolboxEncoder> encoder = make_encoder();
    // Five frames a second: a key frame every ten frames.
    encoder->configEcoder(320, 240, 500, 5, false, h265);
    encoder->createEncoder();
    const uint32_t frames = 22;
    for (uint32_t i = 0; i < frames; ++i) {
        encoder->encode(frame(320, 240, 100 + i));
    }
    ASSERT_TRUE(deliveries.wait_frames(frames));
    // The encoder is let go before the list is read, so no delivery arrives during the checks.
    let_go(encoder);
    const std::vector<delivery_t> list = deliveries.list();
    // At five frames a second, frames 0, 10 and 20 are key frames, each preceded by a header: 22 +
    // 3 = 25 deliveries.
    ASSERT_EQ(list.size(), frames + 3);
    size_t position = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        const bool key = i % 10 == 0;
        if (key) {
            const delivery_t& header = list[position++];
            EXPECT_TRUE(header.header);
            EXPECT_TRUE(header.key);
            ASSERT_GT(header.bytes.size(), 4u);
            EXPECT_TRUE(std::equal(START_CODE, START_CODE + 4, header.bytes.begin()));
            // A header holds the parameter sets, each behind a start code: SPS and PPS for H.264,
            // and VPS, SPS and PPS for HEVC.
            EXPECT_EQ(start_codes(header.bytes), h265 ? 3u : 2u);
        }
        const delivery_t& delivery = list[position++];
        EXPECT_FALSE(delivery.header);
        EXPECT_EQ(delivery.key, key);
        EXPECT_TRUE(std::equal(START_CODE, START_CODE + 4, delivery.bytes.begin()));
    }
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < frames; ++i) {
        expected.push_back(100 + i);
    }
    // Decoding the whole list must give back the frame counters 100 through 121 in order.
    EXPECT_EQ(decode_counters(list, h265), expected);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderCodecTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "HEVC" : "H264";
                         });

TEST_F(EncoderTest, TheRateStepClampsTheAverageRateKeepsTheLimitAsGivenAndAsksForAKeyFrameEveryTwoSeconds) {
    // Swapped in before any encoder is made, so every session goes through the recorder.
    auto recording = std::make_shared<RecordingCompression>(roles->compression);
    roles->compression = recording;
    struct Case {
        int32_t bitrate, framerate;
        int64_t average, limit;
        int32_t clamped;
    };
    // The fields hold the rate as given, the expected average, the limit and the clamped rate. The
    // average is clamped × 1000, while the limit is the given rate × 1000. The cases pin the clamp
    // at 1000..100000: 500 becomes 1000, 200000 becomes 100000, and 3000 stays.
    const Case cases[] = {
        {500, 30, 1000000, 500000, 1000},
        {200000, 60, 100000000, 200000000, 100000},
        {3000, 25, 3000000, 3000000, 3000},
        {3000000, 30, 100000000, 3000000000, 100000},  // the limit needs more than 32 bits
        {2000, 0, 2000000, 2000000, 2000},             // frame rate unspecified
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitrate);
        std::shared_ptr<VideoToolboxEncoder> encoder = make_encoder();
        encoder->configEcoder(320, 240, c.bitrate, c.framerate, false, false);
        // Without a session the rate is kept as given.
        ASSERT_TRUE(eventually([&] { return encoder->bitrate() == c.bitrate; }));
        EXPECT_EQ(encoder->framerate(), c.framerate);
        recording->clear();
        encoder->createEncoder();
        // Once prepared is seen, the test reads the property list as complete.
        ASSERT_TRUE(eventually([&] { return recording->prepared(); }));
        EXPECT_EQ(encoder->bitrate(), c.clamped);
        const std::vector<RecordingCompression::call_t> calls = recording->calls();
        ASSERT_EQ(calls.size(), 17u);
        const compression_property_t order[] = {
            compression_property_t::using_hardware_accelerated_video_encoder,
            compression_property_t::require_hardware_accelerated_video_encoder,
            compression_property_t::enable_hardware_accelerated_video_encoder,
            compression_property_t::real_time,
            compression_property_t::prioritize_encoding_speed_over_quality,
            compression_property_t::allow_frame_reordering,
            compression_property_t::allow_open_gop,
            compression_property_t::enable_low_latency_rate_control,
            compression_property_t::video_encoder_pixel_buffer_attributes,
            compression_property_t::profile_level,
            compression_property_t::color_primaries,
            compression_property_t::transfer_function,
            compression_property_t::ycbcr_matrix,
            compression_property_t::data_rate_limits,
            compression_property_t::average_bit_rate,
            compression_property_t::expected_frame_rate,
            compression_property_t::max_key_frame_interval,
        };
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].key, order[i]) << i;
        }
        // Hardware, real time, speed first, low-latency rate control and
        // pixel-buffer attributes asked for; no reordering, no open GOP.
        for (size_t i : {0, 1, 2, 3, 4, 7, 8}) {
            EXPECT_EQ(std::get<bool>(calls[i].value), true) << i;
        }
        EXPECT_EQ(std::get<bool>(calls[5].value), false);
        EXPECT_EQ(std::get<bool>(calls[6].value), false);
        EXPECT_EQ(std::get<Platform::profile_level_t>(calls[9].value),
                  Platform::profile_level_t::h264_constrained_high_auto_level);
        for (size_t i : {10, 11, 12}) {
            EXPECT_EQ(std::get<Platform::color_standard_t>(calls[i].value),
                      Platform::color_standard_t::itu_r_709_2)
                << i;
        }
        // The rate limit is given as a two-element list, 0 then the limit.
        EXPECT_EQ(std::get<std::vector<int64_t>>(calls[13].value), (std::vector<int64_t>{0, c.limit}));
        EXPECT_EQ(std::get<int64_t>(calls[14].value), c.average);
        EXPECT_EQ(std::get<int64_t>(calls[15].value), c.framerate);
        // The key-frame interval is twice the frame rate, for example 60 frames at 30 a second;
        // with rate 0 it is 0.
        EXPECT_EQ(std::get<int64_t>(calls[16].value), 2 * int64_t(c.framerate));
        let_go(encoder);
    }
    // Without a frame rate the session still encodes, at its default pace.
    std::shared_ptr<VideoToolboxEncoder> encoder = make_encoder();
    encoder->configEcoder(320, 240, 2000, 0, false, true);
    encoder->createEncoder();
    for (uint32_t i = 0; i < 3; ++i) {
        encoder->encode(frame(320, 240, i));
    }
    ASSERT_TRUE(deliveries.wait_frames(3));
}

// Layout: a 4-byte prefix of 10 and 10 unit bytes, then a prefix at 14 of 20 and 20 bytes; 4 + 10
// + 4 + 20 = 38.
TEST(LengthPrefixes, AreRewrittenInPlaceUntilAUnitWouldPassTheEnd) {
    // Two units of 10 and 20 bytes: the same 38 bytes with start codes.
    std::vector<uint8_t> data(38, 0xAB);
    const uint8_t first[4] = {0, 0, 0, 10};
    const uint8_t second[4] = {0, 0, 0, 20};
    std::copy(first, first + 4, data.begin());
    std::copy(second, second + 4, data.begin() + 14);
    std::vector<uint8_t> expected = data;
    std::copy(START_CODE, START_CODE + 4, expected.begin());
    std::copy(START_CODE, START_CODE + 4, expected.begin() + 14);
    EXPECT_TRUE(VideoToolboxEncoder::rewriteLengthPrefixes(data.data(), data.size()));
    EXPECT_EQ(data, expected);

    struct Case {
        uint8_t second_length[4];
    };
    // A second length one past the end, and one that wraps in 32 bits.
    for (const Case& c : {Case{{0, 0, 0, 21}}, Case{{0xFF, 0xFF, 0xFF, 0xFF}}}) {
        std::vector<uint8_t> corrupt(38, 0xAB);
        std::copy(first, first + 4, corrupt.begin());
        std::copy(c.second_length, c.second_length + 4, corrupt.begin() + 14);
        std::vector<uint8_t> stopped = corrupt;
        std::copy(START_CODE, START_CODE + 4, stopped.begin());
        EXPECT_FALSE(VideoToolboxEncoder::rewriteLengthPrefixes(corrupt.data(), corrupt.size()));
        // The first prefix was already rewritten when the second failed, and it stays rewritten.
        EXPECT_EQ(corrupt, stopped);
    }
    // A lone four-byte prefix of 0 is left as it is and still counts as success.
    std::vector<uint8_t> small = {0, 0, 0, 0};
    EXPECT_TRUE(VideoToolboxEncoder::rewriteLengthPrefixes(small.data(), small.size()));
    EXPECT_EQ(small, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(EncoderTest, NewSettingsRebuildTheSessionSoTheNextFrameIsAKeyFrameWithItsHeader) {
    std::shared_ptr<VideoToolboxEncoder> encoder = make_encoder();
    encoder->configEcoder(320, 240, 2000, 30, false, false);
    // Before any session a frame is dropped.
    encoder->encode(frame(320, 240, 1));
    // The settings open a session even when none was open.
    encoder->configVideoSettings(3000, 30);
    // Frames 2-4 go to the session that configVideoSettings opened.
    for (uint32_t i = 2; i < 5; ++i) {
        encoder->encode(frame(320, 240, i));
    }
    ASSERT_TRUE(deliveries.wait_frames(3));
    // 200 is below the floor, so the rebuilt session runs at the clamped 1000 that the next check
    // expects.
    encoder->configVideoSettings(200, 30);
    for (uint32_t i = 5; i < 8; ++i) {
        encoder->encode(frame(320, 240, i));
    }
    ASSERT_TRUE(deliveries.wait_frames(6));
    EXPECT_EQ(encoder->bitrate(), 1000);
    let_go(encoder);
    const std::vector<delivery_t> list = deliveries.list();
    ASSERT_EQ(list.size(), 8u);
    // Each rebuild starts with a header and a key frame, so deliveries 0 and 4 are headers and 1
    // and 5 are the key frames 2 and 5.
    const bool headers[] = {true, false, false, false, true, false, false, false};
    const bool keys[] = {true, true, false, false, true, true, false, false};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].header, headers[i]) << i;
        EXPECT_EQ(list[i].key, keys[i]) << i;
    }
    // Frame 1 is absent, because it arrived before any session existed.
    EXPECT_EQ(decode_counters(list, false), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
    for (const char* message :
         {"configVideoSettings bitrate = 3000 framerate = 30", "configVideoSettings _destroy",
          "VTCompressionSessionCreate", "VTCompressionSessionInvalidate", "VideoToolboxEncoder dealloc"}) {
        EXPECT_TRUE(logged(message)) << message;
    }
}

TEST_F(EncoderTest, DestroyEndsTheSessionInCallOrderAndTheEncoderCanStartAnother) {
    std::shared_ptr<VideoToolboxEncoder> encoder = make_encoder();
    encoder->configEcoder(320, 240, 2000, 30, false, false);
    // Queued behind the session start, the end finds the session open.
    encoder->createEncoder();
    encoder->destroy();
    // These frames follow destroy in call order, so no session is left to encode them.
    for (uint32_t i = 0; i < 3; ++i) {
        encoder->encode(frame(320, 240, i));
    }
    EXPECT_TRUE(logged("destroy _destroy"));
    EXPECT_TRUE(logged("VTCompressionSessionInvalidate"));
    // Sleeps the scaled time so that any stray output would have arrived before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(300)));
    EXPECT_EQ(deliveries.count(), 0u);

    // After destroy, the same encoder opens a new session and delivers again.
    encoder->createEncoder();
    encoder->encode(frame(320, 240, 3));
    ASSERT_TRUE(deliveries.wait_frames(1));
    EXPECT_EQ(decode_counters(deliveries.list(), false), (std::vector<uint32_t>{3}));
    // destroy ends the session but not the encoder, so no dealloc is logged while the test holds
    // it.
    EXPECT_FALSE(system_logged(*roles, "VideoToolboxEncoder dealloc"));
    let_go(encoder);
}

TEST_F(EncoderTest, SyncDestroyWaitsForTheDeliveryInProgressAndNothingFollows) {
    std::shared_ptr<VideoToolboxEncoder> encoder = make_encoder();
    encoder->configEcoder(320, 240, 2000, 30, false, true);
    encoder->createEncoder();
    // Held deliveries keep one delivery in progress, so syncDestroy has something to wait for.
    deliveries.hold(true);
    for (uint32_t i = 0; i < 10; ++i) {
        encoder->encode(frame(320, 240, i));
    }
    ASSERT_TRUE(eventually([&] { return deliveries.in_delivery(); }));
    std::atomic<bool> returned{false};
    std::thread destroying([&] {
        encoder->syncDestroy();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(100)));
    // While the delivery is held, syncDestroy must still be blocked.
    EXPECT_FALSE(returned);
    deliveries.hold(false);
    destroying.join();
    EXPECT_FALSE(deliveries.in_delivery());
    const size_t delivered = deliveries.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200)));
    // No delivery may follow the return of syncDestroy.
    EXPECT_EQ(deliveries.count(), delivered);
    // At most the ten frames plus one header could have been delivered.
    EXPECT_LT(delivered, 12u);
}

TEST_F(EncoderTest, AnEncoderLetGoOfWhileFramesAreInFlightDeliversNothingOnceItIsGone) {
    for (bool from_delivery : {false, true}) {
        SCOPED_TRACE(from_delivery);
        std::shared_ptr<VideoToolboxEncoder> encoder = make_encoder();
        encoder->configEcoder(320, 240, 2000, 30, false, from_delivery);
        encoder->createEncoder();
        deliveries.hold(from_delivery);
        for (uint32_t i = 0; i < 10; ++i) {
            encoder->encode(frame(320, 240, i));
        }
        if (from_delivery) {
            // The last reference goes in the held delivery: the encoder ends
            // on its own output thread, with frames still queued.
            ASSERT_TRUE(eventually([&] { return deliveries.in_delivery(); }));
            // The held delivery takes the last reference, so the encoder is released on its output
            // thread when the hold lifts.
            deliveries.own_until_next_delivery(encoder);
            std::weak_ptr<VideoToolboxEncoder> weak = encoder;
            encoder.reset();
            deliveries.hold(false);
            // An expired weak pointer shows the encoder was destroyed.
            ASSERT_TRUE(eventually([&] { return weak.expired(); }));
        } else {
            ASSERT_TRUE(eventually([&] { return deliveries.count() > 0; }));
            let_go(encoder);
        }
        const size_t delivered = deliveries.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200)));
        // Once the encoder is gone, the delivery count must stay still.
        EXPECT_EQ(deliveries.count(), delivered);
    }
}

}  // namespace
