// test-labels: tsan
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frame_counter.h"
#include "platform/headless/headless_picture.h"
#include "platform/testing/backends.h"
#include "test_support/video_decoder.h"
#include "test_support/wait_limits.h"

namespace {

using namespace Platform;

// What a session delivered for one frame.
struct output_t {
    // Starts at 0 and is always overwritten by the delivered status.
    int32_t status = 0;
    bool key = false;
    std::vector<uint8_t> data;
    std::shared_ptr<const video_format_description_t> format;
    // Stays invalid when a delivery carries no sample.
    media_time_t presentation_time = media_time_t::invalid();
};

// Keeps every delivery; can hold a delivery until released.
class Recorder : public CompressionOutputBase {
public:
    // Records the delivery under the lock, then stays in the callback while holding_ is set. The
    // wait releases the mutex, so the test thread can still read outputs and call hold(false).
    // in_delivery_ is true exactly while a delivery is inside this method.
    void compression_did_output(int32_t status, EncodedSample* sample) override {
        std::unique_lock<std::mutex> lock(mutex_);
        output_t output;
        output.status = status;
        if (sample != nullptr) {
            // A sample counts as a key frame only when it has attachments and the first is not
            // marked not_sync; a sample with no attachments counts as not key.
            output.key = !sample->attachments.empty() && !sample->attachments[0].not_sync;
            output.data = sample->data;
            output.format = sample->format;
            output.presentation_time = sample->presentation_time;
        }
        outputs_.push_back(output);
        in_delivery_ = true;
        // Wakes wait_for callers and any delivery waiting on holding_; both share this condition
        // variable.
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        in_delivery_ = false;
    }

    // count is a running total over all deliveries so far; returns false if it is not reached
    // within the scaled timeout.
    bool wait_for(size_t count, int timeout_ms = MUST_HAPPEN_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)),
                                 [&] { return outputs_.size() >= count; });
    }
    // Returns a copy, so the caller can look at it while deliveries go on.
    std::vector<output_t> outputs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outputs_;
    }
    bool in_delivery() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_delivery_;
    }
    // hold(false) releases any delivery blocked in compression_did_output.
    void hold(bool holding) {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = holding;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<output_t> outputs_;
    bool holding_ = false;
    bool in_delivery_ = false;
};

// Draws the counter into the picture so read_frame_counter can recover it from the decoded luma.
std::shared_ptr<const PixelBuffer> picture(uint32_t width, uint32_t height, uint32_t counter) {
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    draw_headless_picture(*buffer, counter, nullptr);
    return buffer;
}

// A real-time session as the host asks for one.
std::unique_ptr<CompressionSession> real_time_session(CompressionService& service, int32_t width,
                                                      int32_t height, video_codec_t codec,
                                                      CompressionOutputBase& output, int64_t frame_rate) {
    // A value no call is expected to leave behind, so a status that is never set fails the check.
    int32_t status = -100;
    std::unique_ptr<CompressionSession> session =
        service.create_session(width, height, codec, &output, status);
    // EXPECT rather than ASSERT, as the helper returns a value; callers ASSERT on the session
    // itself.
    EXPECT_EQ(status, COMPRESSION_OK);
    if (session) {
        session->set_property(compression_property_t::real_time, true);
        session->set_property(compression_property_t::allow_frame_reordering, false);
        session->set_property(compression_property_t::allow_open_gop, false);
        session->set_property(compression_property_t::average_bit_rate, int64_t(1000000));
        session->set_property(compression_property_t::expected_frame_rate, frame_rate);
        // The interval is counted in frames: two seconds' worth. At 5 frames a second that is 10,
        // so frames 0 and 10 are key frames.
        session->set_property(compression_property_t::max_key_frame_interval, 2 * frame_rate);
        EXPECT_EQ(session->prepare_to_encode_frames(), COMPRESSION_OK);
    }
    return session;
}

// The length-prefixed units of a frame in start-code form; false when the
// lengths do not add up to the frame.
bool to_start_codes(const std::vector<uint8_t>& data, std::vector<uint8_t>& out, std::vector<int>& types,
                    video_codec_t codec) {
    size_t offset = 0;
    while (offset + 4 < data.size()) {
        const size_t length = size_t(data[offset]) << 24 | size_t(data[offset + 1]) << 16 |
                              size_t(data[offset + 2]) << 8 | data[offset + 3];
        if (length == 0 || offset + 4 + length > data.size()) {
            return false;
        }
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), data.begin() + long(offset + 4), data.begin() + long(offset + 4 + length));
        const uint8_t first = data[offset + 4];
        types.push_back(codec == video_codec_t::hevc ? (first >> 1) & 0x3F : first & 0x1F);
        offset += 4 + length;
    }
    return offset == data.size();
}

class CompressionSessionTest : public ::testing::TestWithParam<video_codec_t> {
protected:
    // An ASSERT failure in SetUp skips the test body.
    void SetUp() override {
        roles = make_roles("headless");
        ASSERT_TRUE(roles && roles->compression);
    }
    video_codec_t codec() const { return GetParam(); }
    bool hevc() const { return codec() == video_codec_t::hevc; }

    std::unique_ptr<Roles> roles;
    Recorder recorder;
};

// Twelve frames at 5 a second with a key-frame interval of 10: frames 0 and 10 are key frames.
// Each frame's stream is its format's parameter sets, then its units, all in start-code form, and
// the decoded pictures must carry the counters 500 to 511 in order.
TEST_P(CompressionSessionTest, FramesComeOutInOrderLengthPrefixedWithTheirParameterSetsLiftedIntoTheFormat) {
    // Five frames a second: a key frame every ten.
    std::unique_ptr<CompressionSession> session =
        real_time_session(*roles->compression, 320, 240, codec(), recorder, 5);
    ASSERT_TRUE(session);
    const int frames = 12;
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(session->encode_frame(picture(320, 240, 500 + i), media_time_t::make(1000 + i, 1000),
                                        media_time_t::invalid()),
                  COMPRESSION_OK);
    }
    ASSERT_TRUE(recorder.wait_for(frames));
    // Destroying the session before reading makes sure no delivery is still on its way.
    session.reset();
    const std::vector<output_t> outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), size_t(frames));
    VideoDecoder decoder(hevc());
    std::vector<decoded_picture_t> pictures;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        const output_t& output = outputs[size_t(i)];
        EXPECT_EQ(output.status, COMPRESSION_OK);
        EXPECT_EQ(output.key, i % 10 == 0);
        EXPECT_EQ(output.presentation_time.value, 1000 + i);
        ASSERT_TRUE(output.format);
        EXPECT_EQ(output.format->codec, codec());
        EXPECT_EQ(output.format->width, 320);
        ASSERT_EQ(output.format->parameter_sets.size(), hevc() ? 3u : 2u);
        std::vector<uint8_t> stream;
        for (const std::vector<uint8_t>& set : output.format->parameter_sets) {
            ASSERT_FALSE(set.empty());
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), set.begin(), set.end());
        }
        std::vector<int> types;
        ASSERT_TRUE(to_start_codes(output.data, stream, types, codec()));
        for (int type : types) {
            EXPECT_TRUE(hevc() ? type < 32 || type > 34 : type != 7 && type != 8) << type;
        }
        ASSERT_TRUE(decoder.decode(stream.data(), stream.size(), pictures));
    }
    // Flushing returns pictures the decoder is still holding, so all 12 can be counted.
    ASSERT_TRUE(decoder.flush(pictures));
    ASSERT_EQ(pictures.size(), size_t(frames));
    for (size_t i = 0; i < pictures.size(); ++i) {
        uint32_t counter = 0;
        ASSERT_TRUE(read_frame_counter(pictures[i].luma.data(), pictures[i].bytes_per_row, pictures[i].width,
                                       pictures[i].height, counter));
        EXPECT_EQ(counter, 500 + i);
    }
}

// A screen change is sent as soon as it is encoded: a real-time session
// holds no frame back for the ones after it (as encoding several frames at
// once on threads of their own would), even where slices go to threads.
TEST_P(CompressionSessionTest, ARealTimeSessionGivesEachFramesOutputBeforeTheNextGoesIn) {
    const int32_t width = 960, height = 540;  // two slices' worth of rows
    std::unique_ptr<CompressionSession> session =
        real_time_session(*roles->compression, width, height, codec(), recorder, 60);
    ASSERT_TRUE(session);
    const int frames = 6;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(session->encode_frame(picture(width, height, uint32_t(i)), media_time_t::make(i, 60),
                                        media_time_t::invalid()),
                  COMPRESSION_OK);
        // Waits for frame i's output before frame i + 1 goes in, so an encoder that waits for more
        // input fails here.
        ASSERT_TRUE(recorder.wait_for(size_t(i) + 1)) << "frame " << i << " held back";
        EXPECT_EQ(recorder.outputs().back().presentation_time.value, i);
    }
    session.reset();
    EXPECT_EQ(recorder.outputs().size(), size_t(frames));
}

// The bit rate changes before frame 3. At 30 frames a second the interval is 60 frames, so only
// frame 0 is a key frame by schedule; HEVC is also expected to give one at frame 3 and H.264 is
// not.
TEST_P(CompressionSessionTest, ALiveRateChangeKeepsH264GoingAndReopensHevcAtAKeyFrame) {
    std::unique_ptr<CompressionSession> session =
        real_time_session(*roles->compression, 320, 240, codec(), recorder, 30);
    ASSERT_TRUE(session);
    for (int i = 0; i < 6; ++i) {
        if (i == 3) {
            EXPECT_EQ(session->set_property(compression_property_t::average_bit_rate, int64_t(3000000)),
                      COMPRESSION_OK);
        }
        // The status is not checked here; the output count below covers it.
        session->encode_frame(picture(320, 240, uint32_t(i)), media_time_t::make(i, 30),
                              media_time_t::invalid());
    }
    ASSERT_TRUE(recorder.wait_for(6));
    const std::vector<output_t> outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), 6u);
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].key, i == 0 || (i == 3 && hevc())) << i;
    }
}

TEST_P(CompressionSessionTest, FramesFarApartGetAKeyFrameOnceAKeyFrameIntervalHasPassed) {
    // 30 a second expected, a key frame every 60 frames; the frames come a
    // second apart, as from a screen that changes now and then.
    std::unique_ptr<CompressionSession> session =
        real_time_session(*roles->compression, 320, 240, codec(), recorder, 30);
    ASSERT_TRUE(session);
    // Timestamps in milliseconds. With a two-second key interval: 0 is key; 1 is not; 2 is key,
    // two seconds after 0; both 3s are not; 4 is key, two after 2; 6 is key, two after 4.
    const int64_t seconds[] = {0, 1, 2, 3, 3, 4, 6};
    for (size_t i = 0; i < std::size(seconds); ++i) {
        session->encode_frame(picture(320, 240, uint32_t(i)), media_time_t::make(seconds[i] * 1000, 1000),
                              media_time_t::invalid());
    }
    ASSERT_TRUE(recorder.wait_for(std::size(seconds)));
    const std::vector<output_t> outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), std::size(seconds));
    const bool keys[] = {true, false, true, false, false, true, true};
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].key, keys[i]) << i;
    }
}

// Built by hand rather than by real_time_session: no bit rate is set and prepare_to_encode_frames
// is never called.
TEST_P(CompressionSessionTest, TheHostsPropertiesReachTheEncoderAndShowInTheStream) {
    int32_t status = -100;
    std::unique_ptr<CompressionSession> session =
        roles->compression->create_session(320, 240, codec(), &recorder, status);
    ASSERT_TRUE(session);
    // As the host sets them, but for the rate, which stays at the encoder's own.
    for (compression_property_t key : {compression_property_t::real_time,
                                       compression_property_t::prioritize_encoding_speed_over_quality}) {
        ASSERT_EQ(session->set_property(key, true), COMPRESSION_OK);
    }
    ASSERT_EQ(session->set_property(compression_property_t::profile_level,
                                    profile_level_t::h264_constrained_high_auto_level),
              COMPRESSION_OK);
    for (compression_property_t key :
         {compression_property_t::color_primaries, compression_property_t::transfer_function,
          compression_property_t::ycbcr_matrix}) {
        ASSERT_EQ(session->set_property(key, color_standard_t::itu_r_709_2), COMPRESSION_OK);
    }
    // In real time one frame comes out without waiting for the next.
    session->encode_frame(picture(320, 240, 9), media_time_t::make(0, 30), media_time_t::invalid());
    ASSERT_TRUE(recorder.wait_for(1));
    const output_t output = recorder.outputs()[0];
    ASSERT_EQ(output.status, COMPRESSION_OK);
    ASSERT_TRUE(output.format);
    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t>& set : output.format->parameter_sets) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), set.begin(), set.end());
    }
    std::vector<int> types;
    ASSERT_TRUE(to_start_codes(output.data, stream, types, codec()));
    VideoDecoder decoder(hevc());
    std::vector<decoded_picture_t> pictures;
    ASSERT_TRUE(decoder.decode(stream.data(), stream.size(), pictures));
    ASSERT_TRUE(decoder.flush(pictures));
    ASSERT_EQ(pictures.size(), 1u);
    // 1 is the code for BT.709 in each of the three fields.
    EXPECT_EQ(pictures[0].color_primaries, 1);  // BT.709
    EXPECT_EQ(pictures[0].color_transfer, 1);
    EXPECT_EQ(pictures[0].color_matrix, 1);
    if (!hevc()) {
        // Speed first: without CABAC, which only the fastest preset leaves out.
        EXPECT_EQ(pictures[0].profile, 578);  // Constrained Baseline
    }
}

// 321x241 is expected to come out as 320x240, with both sizes even.
TEST_P(CompressionSessionTest, AnOddSizeLosesItsLastColumnAndRow) {
    std::unique_ptr<CompressionSession> session =
        real_time_session(*roles->compression, 321, 241, codec(), recorder, 30);
    ASSERT_TRUE(session);
    session->encode_frame(picture(321, 241, 77), media_time_t::make(0, 30), media_time_t::invalid());
    ASSERT_TRUE(recorder.wait_for(1));
    const output_t output = recorder.outputs()[0];
    ASSERT_TRUE(output.format);
    EXPECT_EQ(output.format->width, 320);
    EXPECT_EQ(output.format->height, 240);
}

// Deliveries are held, so the first one blocks inside the recorder while the other frames wait.
// invalidate, run on another thread, must not return within 100 ms while that delivery is blocked.
// Once released and returned, no delivery may follow, the session refuses further calls, and some
// of the ten frames are never delivered.
TEST_P(CompressionSessionTest, InvalidateWaitsForTheDeliveryInProgressAndNothingFollows) {
    std::unique_ptr<CompressionSession> session =
        real_time_session(*roles->compression, 320, 240, codec(), recorder, 30);
    ASSERT_TRUE(session);
    recorder.hold(true);
    for (int i = 0; i < 10; ++i) {
        session->encode_frame(picture(320, 240, uint32_t(i)), media_time_t::make(i, 30),
                              media_time_t::invalid());
    }
    ASSERT_TRUE(recorder.wait_for(1));
    // Atomic because it is written on the invalidating thread and read on this one.
    std::atomic<bool> returned{false};
    std::thread invalidating([&] {
        session->invalidate();
        returned = true;
    });
    // The wait is scaled like the other limits; invalidate still not having returned after it is
    // taken as blocking.
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(100)));
    EXPECT_FALSE(returned);
    EXPECT_TRUE(recorder.in_delivery());
    recorder.hold(false);
    invalidating.join();
    EXPECT_FALSE(recorder.in_delivery());
    const size_t delivered = recorder.outputs().size();
    EXPECT_EQ(session->encode_frame(picture(320, 240, 0), media_time_t::make(0, 30), media_time_t::invalid()),
              COMPRESSION_INVALID_SESSION);
    EXPECT_EQ(session->set_property(compression_property_t::real_time, true), COMPRESSION_INVALID_SESSION);
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200)));
    // Nothing may arrive in the 200 ms after invalidate has returned.
    EXPECT_EQ(recorder.outputs().size(), delivered);
    EXPECT_LT(delivered, 10u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressionSessionTest,
                         ::testing::Values(video_codec_t::h264, video_codec_t::hevc),
                         [](const ::testing::TestParamInfo<video_codec_t>& info) {
                             // Names the instances H264 and HEVC instead of by index.
                             return info.param == video_codec_t::hevc ? "HEVC" : "H264";
                         });

// Destroys the session from its own delivery.
class SelfDestroyingOutput : public CompressionOutputBase {
public:
    // Destroys the session from inside its own delivery. The exchange lets only the first delivery
    // fulfil the promise, since a second set_value on a promise throws.
    void compression_did_output(int32_t, EncodedSample*) override {
        session.reset();
        if (!ended.exchange(true)) {
            done.set_value();
        }
    }
    std::unique_ptr<CompressionSession> session;
    std::promise<void> done;
    std::atomic<bool> ended{false};
};

TEST(CompressionSession, RefusesWhatItCannotTakeAndMayBeEndedFromItsOwnOutput) {
    std::unique_ptr<Roles> roles = make_roles("headless");
    ASSERT_TRUE(roles && roles->compression);
    CompressionService& service = *roles->compression;
    Recorder recorder;
    struct Size {
        int32_t width, height;
    };
    // Rejected sizes: width 1, zero height, negative width, and 16385 in either dimension. Each
    // must yield no session and COMPRESSION_PARAMETER_ERROR.
    for (const Size size : {Size{1, 240}, Size{320, 0}, Size{-2, 240}, Size{16385, 16}, Size{16, 16385}}) {
        int32_t status = 0;
        EXPECT_FALSE(service.create_session(size.width, size.height, video_codec_t::h264, &recorder, status));
        EXPECT_EQ(status, COMPRESSION_PARAMETER_ERROR) << size.width << "x" << size.height;
    }
    int32_t status = 0;
    // 16384 wide is accepted; the session is a temporary, destroyed at once.
    EXPECT_TRUE(service.create_session(16384, 2, video_codec_t::h264, &recorder, status));
    // A null output is refused; the status is not checked here.
    EXPECT_FALSE(service.create_session(320, 240, video_codec_t::h264, nullptr, status));

    std::unique_ptr<CompressionSession> session =
        service.create_session(320, 240, video_codec_t::h264, &recorder, status);
    ASSERT_TRUE(session);
    // Keys without a meaning here are taken; a value of the wrong kind is not.
    EXPECT_EQ(session->set_property(compression_property_t::require_hardware_accelerated_video_encoder, true),
              COMPRESSION_OK);
    EXPECT_EQ(session->set_property(compression_property_t::average_bit_rate, true),
              COMPRESSION_PARAMETER_ERROR);
    EXPECT_EQ(session->set_property(compression_property_t::real_time, int64_t(1)),
              COMPRESSION_PARAMETER_ERROR);
    EXPECT_EQ(session->set_property(compression_property_t::data_rate_limits, int64_t(1)),
              COMPRESSION_PARAMETER_ERROR);
    EXPECT_EQ(session->encode_frame(nullptr, media_time_t::make(0, 30), media_time_t::invalid()),
              COMPRESSION_PARAMETER_ERROR);
    // A 322-wide picture for a 320-wide session is refused.
    EXPECT_EQ(session->encode_frame(picture(322, 240, 0), media_time_t::make(0, 30), media_time_t::invalid()),
              COMPRESSION_PARAMETER_ERROR);

    SelfDestroyingOutput output;
    output.session = real_time_session(service, 320, 240, video_codec_t::hevc, output, 30);
    ASSERT_TRUE(output.session);
    std::future<void> done = output.done.get_future();
    // Two frames, so a delivery may still come for the second frame after the first delivery has
    // destroyed the session.
    output.session->encode_frame(picture(320, 240, 0), media_time_t::make(0, 30), media_time_t::invalid());
    output.session->encode_frame(picture(320, 240, 1), media_time_t::make(1, 30), media_time_t::invalid());
    // Fails if no delivery arrives within the scaled limit, e.g. if the reset inside the callback
    // never returns.
    ASSERT_EQ(done.wait_for(std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS))), std::future_status::ready);
}

}  // namespace
