// test-labels: tsan slow
// The software encoder keeps the bit rate a controller asks for. Twenty
// seconds of noisy video at two rates: a busy machine stretches it the most.
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/FFTEncoder.h"
#include "platform/sample_buffer.h"
#include "support/encoder_fixture.h"
#include "support/encoder_output.h"

namespace {

// Noise that moves each frame: at this size even 4,000 kbit/s is not too much
// for it, so a stream's size shows the rate the encoder keeps.
class NoisyPictures {
public:
    NoisyPictures(uint32_t width, uint32_t height)
        : width_(width), height_(height), texture_(2 * width * height) {
        std::mt19937 engine(5);
        for (uint8_t& luma : texture_) {
            luma = uint8_t(Platform::VIDEO_BLACK +
                           engine() % (Platform::VIDEO_WHITE - Platform::VIDEO_BLACK + 1));
        }
    }

    std::shared_ptr<Platform::SampleBuffer> frame(uint32_t counter) const {
        auto picture = std::make_shared<Platform::PixelBuffer>(width_, height_);
        const size_t shift = (3 * size_t(counter)) % (size_t(width_) * height_);
        for (uint32_t y = 0; y < height_; ++y) {
            std::memcpy(picture->plane(0) + y * picture->bytes_per_row(0),
                        texture_.data() + shift + size_t(y) * width_, width_);
        }
        std::memset(picture->plane(1), Platform::NEUTRAL_CHROMA,
                    picture->bytes_per_row(1) * picture->plane_height(1));
        auto sample = std::make_shared<Platform::SampleBuffer>();
        sample->image = picture;
        return sample;
    }

private:
    const uint32_t width_, height_;
    std::vector<uint8_t> texture_;
};

struct rate_case_t {
    bool h265;
    int32_t first_kbps;
    int32_t second_kbps;
    const char* name;
};

// The case by its name in test names.
void PrintTo(const rate_case_t& c, std::ostream* out) { *out << c.name; }

class FFTEncoderRateTest : public EncoderFixture<FFTEncoder>,
                           public ::testing::WithParamInterface<rate_case_t> {
protected:
    static const uint32_t WIDTH = 160, HEIGHT = 120, FPS = 30, SECONDS = 10, FRAMES = FPS * SECONDS;

    // The rate of FRAMES deliveries from `first` on, in kbit/s of the time they show.
    static double kbps(const std::vector<delivery_t>& list, size_t first) {
        size_t bytes = 0;
        for (size_t i = first; i < first + FRAMES; ++i) {
            bytes += list[i].bytes.size();
        }
        return double(bytes) * 8 / 1000 / SECONDS;
    }

    void encode_pictures(FFTEncoder& encoder, uint32_t first) {
        for (uint32_t i = first; i < first + FRAMES; ++i) {
            encoder.encode(pictures.frame(i));
        }
    }

    NoisyPictures pictures{WIDTH, HEIGHT};
};

// Ten seconds at the rate the encoder opens with, then ten at the rate live
// settings give it, each encoded as fast as the encoder goes.
TEST_P(FFTEncoderRateTest, EachStreamsSizeIsTheControllersBitRateTimesItsTime) {
    const rate_case_t c = GetParam();
    std::shared_ptr<FFTEncoder> encoder = make_encoder();
    encoder->configEcoder(WIDTH, HEIGHT, c.first_kbps, FPS, false, c.h265);
    encoder->createEncoder();
    encode_pictures(*encoder, 0);
    // The open reads the rate when it runs on the encoder's queue: before
    // the live settings change it.
    ASSERT_TRUE(deliveries.wait_frames(1));
    encoder->configVideoSettings(c.second_kbps, FPS);
    encode_pictures(*encoder, FRAMES);
    // Each reopen first lets out what the encoder still holds.
    encoder->configVideoSettings(c.second_kbps, FPS);
    ASSERT_TRUE(deliveries.wait_frames(2 * FRAMES));
    let_go(encoder);
    const std::vector<delivery_t> list = deliveries.list();
    EXPECT_NEAR(kbps(list, 0), c.first_kbps, 0.25 * c.first_kbps);
    EXPECT_NEAR(kbps(list, FRAMES), c.second_kbps, 0.25 * c.second_kbps);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FFTEncoderRateTest,
                         ::testing::Values(rate_case_t{false, 500, 4000, "H264"},
                                           rate_case_t{true, 4000, 500, "HEVC"}),
                         [](const ::testing::TestParamInfo<rate_case_t>& info) { return info.param.name; });

}  // namespace
