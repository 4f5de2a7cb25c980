// test-labels: tsan
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_host.h"
#include "support/encoder_output.h"
#include "test_support/video_decoder.h"

namespace {

struct encoder_case_t {
    const char* setting;
    bool h265;
    const char* name;
};

// The whole host with each of its own encoders: a controller gets real video
// of the simulated screen.
class EncodedVideo : public CaptureHostFixture, public ::testing::WithParamInterface<encoder_case_t> {};

TEST_P(EncodedVideo, AControllerDecodesTheScreensFrameCounterFromWhatTheHostSends) {
    const encoder_case_t c = GetParam();
    // The hardware-style encoder sends the parameter sets as a header before
    // every key frame, flagged as a key frame of its own; the software one
    // sends them inside the key frames.
    const bool headers = std::string(c.setting) == "hardware";
    ASSERT_NO_FATAL_FAILURE(start_encoded_video(c.setting, c.h265));
    VideoDecoder decoder(c.h265);
    std::vector<decoded_picture_t> pictures;
    video_message_t message;
    ASSERT_TRUE(next_video(0, message));
    EXPECT_TRUE(message.key);
    if (headers) {
        EXPECT_EQ(start_codes(message.payload), c.h265 ? 3u : 2u);
    }
    ASSERT_TRUE(decode(decoder, message.payload, headers, pictures));
    while (pictures.size() < 10 && next_video(0, message)) {
        ASSERT_TRUE(decode(decoder, message.payload, headers && message.key, pictures));
    }
    ASSERT_GE(pictures.size(), 10u);
    EXPECT_TRUE(counters_rise(pictures));
    if (headers) {
        ASSERT_TRUE(manager->videoHandersData());
        EXPECT_FALSE(manager->videoHandersData()->at(0).empty());
    } else {
        EXPECT_TRUE(system_logged(c.h265 ? "FFTEncoder open libx265" : "FFTEncoder open libx264"));
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncodedVideo,
                         ::testing::Values(encoder_case_t{"hardware", false, "HardwareH264"},
                                           encoder_case_t{"hardware", true, "HardwareHEVC"},
                                           encoder_case_t{"software", false, "SoftwareH264"},
                                           encoder_case_t{"software", true, "SoftwareHEVC"}),
                         [](const ::testing::TestParamInfo<encoder_case_t>& info) {
                             return info.param.name;
                         });

}  // namespace
