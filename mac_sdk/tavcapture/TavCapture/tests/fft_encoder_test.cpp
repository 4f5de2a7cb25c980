// test-labels: tsan
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include "TavCapture/EncoderFactory.h"
#include "TavCapture/FFTEncoder.h"
#include "TavCapture/HostRoles.h"
#include "TavCapture/VideoToolboxEncoder.h"
#include "support/encoder_fixture.h"
#include "support/encoder_output.h"
#include "test_support/eventually.h"
#include "test_support/video_decoder.h"

namespace {

// Whether the bytes hold a NAL unit where decoding can start: IDR for
// H.264, an intra random access point for HEVC.
bool holds_random_access_point(const std::vector<uint8_t>& bytes, bool h265) {
    // Scans for three-byte start codes 00 00 01, so four-byte ones are found too through their
    // last three bytes; the bound keeps the header byte after the code inside the buffer, so input
    // shorter than four bytes is never indexed and gives false.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) {
            continue;
        }
        const uint8_t header = bytes[i + 3];
        // H.264 keeps the unit type in the low five bits, HEVC in the six bits above the first
        // header byte's lowest bit: header 0x65 gives 0x65 & 0x1F = 5, and HEVC header 0x26 gives
        // (0x26 >> 1) & 0x3F = 19.
        const int type = h265 ? (header >> 1) & 0x3F : header & 0x1F;
        // HEVC types 16 to 21 are the BLA, IDR and CRA units; any other type, and any H.264 type
        // but 5, keeps the scan going.
        if (h265 ? type >= 16 && type <= 21 : type == 5) {
            return true;
        }
    }
    return false;
}

// Consecutive counters for comparison with decoded ones: range(50, 12) holds 50 through 61.
std::vector<uint32_t> range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < count; ++i) {
        values.push_back(first + i);
    }
    return values;
}

class FFTEncoderTest : public EncoderFixture<FFTEncoder> {
protected:
    // Encodes frames with counters from `first` on and waits until `total`
    // have come out. libx265 keeps a few frames back until more come: for
    // HEVC further frames follow while the output stalls. libx264 keeps none,
    // so H.264 gets exactly the frames asked for, however slow the machine.
    void encode_frames(FFTEncoder& encoder, uint32_t width, uint32_t height, uint32_t first, uint32_t count,
                       size_t total, bool h265 = false) {
        for (uint32_t i = 0; i < count; ++i) {
            encoder.encode(frame(width, height, first + i));
        }
        // Runs only for HEVC: after each wait that fails, one more frame with the next counter is
        // fed, at most ten, so the extra counters go on from the asked ones and the decoded order
        // stays ascending.
        for (uint32_t next = first + count;
             h265 && !deliveries.wait_frames(total, 2000) && next < first + count + 10;) {
            encoder.encode(frame(width, height, next++));
        }
        // The last wait uses the default limit; an assertion failure here returns from this helper
        // only, not from the calling test.
        ASSERT_TRUE(deliveries.wait_frames(total));
    }
};

// The fifth argument of configEcoder receives yuv444 in every test that uses these cases.
struct codec_case_t {
    bool h265;
    bool yuv444;
    const char* name;
};

class FFTEncoderCodecTest : public FFTEncoderTest, public ::testing::WithParamInterface<codec_case_t> {};

TEST_P(FFTEncoderCodecTest,
       SettingsGivenBeforeTheOpenAreUsedAndWhatItEncodesDecodesBackWithKeyFlagsFromThePackets) {
    const codec_case_t c = GetParam();
    std::shared_ptr<FFTEncoder> encoder = make_encoder();
    // Only stored: nothing is open yet.
    encoder->configEcoder(320, 240, 800, 30, c.yuv444, c.h265);
    encoder->createEncoder();
    const uint32_t frames = 12;
    // Counters 50 to 61 go in; HEVC may also bring up to ten extra frames, so more than twelve
    // deliveries can come out.
    encode_frames(*encoder, 320, 240, 50, frames, frames, c.h265);
    let_go(encoder);
    EXPECT_TRUE(logged(c.h265 ? "FFTEncoder open libx265" : "FFTEncoder open libx264"));
    EXPECT_TRUE(logged("FFTEncoder dealloc"));
    std::vector<delivery_t> list = deliveries.list();
    ASSERT_GE(list.size(), frames);
    // Only the first twelve are checked, so the HEVC extras never count against the exact picture
    // and counter totals below.
    list.resize(frames);
    // No separate header: the first frame carries the parameter sets.
    EXPECT_TRUE(list.front().key);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_FALSE(list[i].header) << i;
        // The key flag the encoder reports must match what the bytes themselves hold, for key and
        // non-key frames alike.
        EXPECT_EQ(list[i].key, holds_random_access_point(list[i].bytes, c.h265)) << i;
    }
    const std::vector<decoded_picture_t> pictures = decode_pictures(list, c.h265);
    ASSERT_EQ(pictures.size(), frames);
    EXPECT_EQ(pictures.front().width, 320u);
    EXPECT_EQ(pictures.front().height, 240u);
    // Equal counters in order show that no frame was dropped, repeated or reordered.
    EXPECT_EQ(decode_counters(list, c.h265), range(50, frames));
}

INSTANTIATE_TEST_SUITE_P(Codecs, FFTEncoderCodecTest,
                         ::testing::Values(codec_case_t{false, false, "H264"},
                                           codec_case_t{true, false, "HEVC"},
                                           codec_case_t{false, true, "H264_444"},
                                           codec_case_t{true, true, "HEVC_444"}),
                         [](const ::testing::TestParamInfo<codec_case_t>& info) { return info.param.name; });

TEST(FFTEncoderKeyFlag, ComesFromThePacketsKeyFlagAlsoBesideOtherFlags) {
    struct Case {
        int flags;
        bool key;
    };
    // The key flag decides alone: beside other flags it still counts, and other flags without it
    // never do.
    const Case cases[] = {
        {0, false},
        {AV_PKT_FLAG_KEY, true},
        {AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD, true},
        {AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISPOSABLE, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FFTEncoder::isKeyFrame(c.flags), c.key) << c.flags;
    }
}

TEST_F(FFTEncoderTest, FramesAfterDestroyAreIgnoredUntilTheEncoderIsOpenedAgain) {
    std::shared_ptr<FFTEncoder> encoder = make_encoder();
    encoder->configEcoder(320, 240, 800, 30, false, false);
    encoder->createEncoder();
    encode_frames(*encoder, 320, 240, 1, 2, 2);
    encoder->destroy();
    for (uint32_t i = 3; i < 6; ++i) {
        encoder->encode(frame(320, 240, i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(300)));
    // Frames 3 to 5 came after destroy, so only the two earlier deliveries may exist after the
    // wait.
    EXPECT_EQ(deliveries.count(), 2u);
    // The capture host reopens an encoder it has ended.
    encoder->syncDestroy();
    encoder->createEncoder();
    // Counter 10 is sent again on each try until a third delivery appears, so the reopened encoder
    // may get it more than once; only the first output is checked.
    ASSERT_TRUE(eventually([&] {
        encoder->encode(frame(320, 240, 10));
        return deliveries.wait_frames(3, 200);
    }));
    let_go(encoder);
    const std::vector<delivery_t> list = deliveries.list();
    // The first output after reopening must begin a new stream.
    EXPECT_TRUE(list[2].key);
    const std::vector<uint32_t> counters = decode_counters(list, false);
    ASSERT_GE(counters.size(), 3u);
    EXPECT_EQ(counters[0], 1u);
    EXPECT_EQ(counters[1], 2u);
    EXPECT_EQ(counters[2], 10u);
}

TEST_F(FFTEncoderTest, AFrameOfAnotherSizeReopensTheEncoderAtThatSize) {
    std::shared_ptr<FFTEncoder> encoder = make_encoder();
    encoder->configEcoder(320, 240, 800, 30, false, false);
    encoder->createEncoder();
    struct Case {
        uint32_t width, height, encoded_width, encoded_height;
    };
    // Smaller, odd (its last column and row are left out), larger.
    const Case cases[] = {{160, 120, 160, 120}, {161, 97, 160, 96}, {400, 300, 400, 300}};
    uint32_t counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // The totals grow 2, 4, 6 because deliveries accumulate across sizes in one list.
        encode_frames(*encoder, c.width, c.height, counter, 2, counter + 2);
        counter += 2;
        // width() and height() report the frame's size, 161x97 for the odd case, while the decoded
        // pictures below show 160x96.
        EXPECT_EQ(encoder->width(), int32_t(c.width));
        EXPECT_EQ(encoder->height(), int32_t(c.height));
    }
    let_go(encoder);
    // Each size starts a new stream with a key frame.
    const std::vector<delivery_t> list = deliveries.list();
    ASSERT_EQ(list.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(list[2 * i].key);
        // Each pair is decoded as a stream of its own, which works only because each pair opens
        // with a key frame carrying its parameter sets.
        const std::vector<delivery_t> stream(list.begin() + long(2 * i), list.begin() + long(2 * i + 2));
        const std::vector<decoded_picture_t> pictures = decode_pictures(stream, false);
        ASSERT_EQ(pictures.size(), 2u);
        EXPECT_EQ(pictures[0].width, cases[i].encoded_width);
        EXPECT_EQ(pictures[0].height, cases[i].encoded_height);
        // Counters 0 and 1, then 2 and 3, then 4 and 5, one pair per size.
        EXPECT_EQ(decode_counters(stream, false), range(uint32_t(2 * i), 2));
    }
}

TEST_F(FFTEncoderTest, NewSettingsReopenTheEncoderInPlaceAndTheStreamGoesOn) {
    std::shared_ptr<FFTEncoder> encoder = make_encoder();
    encoder->configEcoder(320, 240, 800, 30, false, false);
    // Settings without an open encoder open nothing.
    encoder->configVideoSettings(1500, 25);
    encoder->encode(frame(320, 240, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200)));
    // Frame 0 came before createEncoder, so nothing may have been delivered.
    EXPECT_EQ(deliveries.count(), 0u);
    encoder->createEncoder();
    encode_frames(*encoder, 320, 240, 1, 3, 3);
    // Changes bit rate and frame rate on the open encoder; the next frames, counters 4 to 6, bring
    // the total to six.
    encoder->configVideoSettings(3000, 60);
    encode_frames(*encoder, 320, 240, 4, 3, 6);
    // A new size and codec through the full configuration.
    encoder->configEcoder(256, 144, 800, 30, false, true);
    encode_frames(*encoder, 256, 144, 7, 3, 9, true);
    let_go(encoder);
    const std::vector<delivery_t> list = deliveries.list();
    ASSERT_GE(list.size(), 9u);
    // Index 3 is the first output after the settings change, index 6 the first after the switch to
    // HEVC; each must be a key frame.
    EXPECT_TRUE(list[3].key);
    EXPECT_TRUE(list[6].key);
    // The six H.264 deliveries decode as one stream with counters 1 to 6, so the reopen left the
    // stream unbroken.
    EXPECT_EQ(decode_counters(std::vector<delivery_t>(list.begin(), list.begin() + 6), false), range(1, 6));
    // Only the first three HEVC deliveries are taken, since extra frames may follow them.
    const std::vector<delivery_t> hevc(list.begin() + 6, list.begin() + 9);
    EXPECT_EQ(decode_counters(hevc, true), range(7, 3));
    EXPECT_EQ(decode_pictures(hevc, true).front().width, 256u);
}

TEST(VideoEncoderSetting, NamesTheHardwareStyleOrTheSoftwareEncoder) {
    std::unique_ptr<Platform::Roles> roles = simulated_platform();
    ASSERT_TRUE(roles);
    struct Case {
        const char* name;
        bool known;
        bool software;
    };
    // Name matching is exact and case-sensitive: the empty name and "hardware" both choose the
    // hardware-style encoder, while "Software" and "soft" are unknown.
    const Case cases[] = {
        {"", true, false},          {"hardware", true, false}, {"software", true, true},
        {"Software", false, false}, {"soft", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        video_encoder_factory_t factory;
        ASSERT_EQ(videoEncoderFactory(c.name, factory), c.known);
        if (!c.known) {
            // An unknown name leaves the factory unused, so no encoder is built for it.
            continue;
        }
        std::shared_ptr<TCEncoder> encoder = factory(encoderRoles(*roles));
        // Exactly one of the two casts succeeds for each known name, which fixes the concrete
        // encoder type.
        EXPECT_EQ(dynamic_cast<FFTEncoder*>(encoder.get()) != nullptr, c.software);
        EXPECT_EQ(dynamic_cast<VideoToolboxEncoder*>(encoder.get()) != nullptr, !c.software);
    }
}

}  // namespace
