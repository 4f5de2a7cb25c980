// The desktop's screen conversion, BGRX to video-range BT.709 NV12, against
// libswscale's per-pixel conversion averaged over each 2x2 block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/desktop/bgrx_to_nv12.h"

namespace {

// A packed source picture with rows exactly width * 4 bytes apart and no padding; set() stores a
// 0xRRGGBB value as blue, green, red, then a filler byte, so 0xff0000 becomes the bytes 00 00 ff
// a5.
struct Bgrx {
    Bgrx(uint32_t width, uint32_t height)
        : width(width), height(height), pixels(size_t(width) * height * 4) {}
    // The view borrows the vector's storage, so it is only usable while this Bgrx lives and its
    // pixels are not resized.
    Platform::bgrx_picture_t picture() const { return {pixels.data(), size_t(width) * 4, width, height}; }
    void set(uint32_t x, uint32_t y, uint32_t rgb) {
        uint8_t* pixel = &pixels[(size_t(y) * width + x) * 4];
        pixel[0] = uint8_t(rgb);
        pixel[1] = uint8_t(rgb >> 8);
        pixel[2] = uint8_t(rgb >> 16);
        // A non-zero filler rather than zero, so the conversion is checked with that byte holding
        // something.
        pixel[3] = 0xa5;  // whatever the server leaves there
    }
    uint32_t width, height;
    std::vector<uint8_t> pixels;
};

// The converter's target: a width * height luma plane and a chroma plane of interleaved Cb,Cr
// pairs, one pair per 2x2 block. For 3x5 that is chroma_width 4 and 3 chroma rows, 12 bytes. The
// planes start as 0x11 and 0x22 so bytes the converter never wrote can be told apart.
struct Nv12 {
    Nv12(uint32_t width, uint32_t height)
        : chroma_width(2 * ((width + 1) / 2)),
          luma(size_t(width) * height, 0x11),
          chroma(size_t(chroma_width) * ((height + 1) / 2), 0x22),
          width(width) {}
    // The luma stride is the width and the chroma stride is the even-rounded width, matching how
    // the planes were sized.
    Platform::nv12_picture_t picture() { return {luma.data(), width, chroma.data(), chroma_width}; }
    // Must stay declared before chroma: members are initialised in declaration order, and chroma's
    // size is computed from this.
    uint32_t chroma_width;
    std::vector<uint8_t> luma, chroma;
    uint32_t width;
};

// libswscale's full-resolution conversion with the same colour settings.
struct Reference {
    // The stride is the width rounded up to 64, plus 64 (1366 gives 1408 + 64 = 1472), and each
    // plane gets one extra row; y, u and v share that size and stride.
    explicit Reference(const Bgrx& source)
        // libswscale writes whole vector blocks: rows and planes get room to spare.
        : stride((source.width + 63) / 64 * 64 + 64),
          y(size_t(stride) * (source.height + 1)),
          u(y.size()),
          v(y.size()) {
        // Same size in and out with point sampling, full-resolution chroma input and accurate
        // rounding. The output is YUV444P, so every pixel keeps its own Cb and Cr and the 2x2
        // averaging is left to block().
        SwsContext* context = sws_getContext(
            int(source.width), int(source.height), AV_PIX_FMT_BGR0, int(source.width), int(source.height),
            AV_PIX_FMT_YUV444P, SWS_POINT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // BT.709 on both sides, full-range source, video-range output, zero brightness, and
        // contrast and saturation at 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        const uint8_t* in[1] = {source.pixels.data()};
        const int in_stride[1] = {int(source.width) * 4};
        uint8_t* out[3] = {y.data(), u.data(), v.data()};
        const int out_stride[3] = {int(stride), int(stride), int(stride)};
        sws_scale(context, in, in_stride, 0, int(source.height), out, out_stride);
        sws_freeContext(context);
    }
    // The mean of a plane over the block at (x, y), odd edges counted twice.
    double block(const std::vector<uint8_t>& plane, uint32_t x, uint32_t row, uint32_t w, uint32_t h) const {
        // Clamping repeats the last column or row. For width 3 at x = 2, right = min(3, 2) = 2, so
        // column 2 is counted twice; a 1x1 picture averages one sample four times.
        const uint32_t right = std::min(x + 1, w - 1), below = std::min(row + 1, h - 1);
        return (plane[row * stride + x] + plane[row * stride + right] + plane[below * stride + x] +
                plane[below * stride + right]) /
               4.0;
    }
    // One stride serves all three planes.
    uint32_t stride;
    std::vector<uint8_t> y, u, v;
};

// Luma is compared pixel by pixel; chroma only at each block's top-left pixel. There the pair sits
// at chroma row row / 2, byte x, since a pair spans two bytes. For x = 4, row = 6 that is chroma
// row 3, bytes 4 (Cb) and 5 (Cr).
void expect_like_swscale(const Bgrx& source, const Nv12& converted) {
    const Reference reference(source);
    int worst_luma = 0;
    double worst_chroma = 0;
    for (uint32_t row = 0; row < source.height; ++row) {
        for (uint32_t x = 0; x < source.width; ++x) {
            const size_t at = size_t(row) * source.width + x;
            const int expected = reference.y[size_t(row) * reference.stride + x];
            worst_luma = std::max(worst_luma, std::abs(int(converted.luma[at]) - expected));
            if (row % 2 == 0 && x % 2 == 0) {
                const uint8_t* pair = &converted.chroma[(row / 2) * converted.chroma_width + x];
                const double cb = reference.block(reference.u, x, row, source.width, source.height);
                const double cr = reference.block(reference.v, x, row, source.width, source.height);
                // Subtracting a double from the byte gives a fractional difference, so half steps
                // in the reference mean are kept.
                worst_chroma = std::max({worst_chroma, std::abs(pair[0] - cb), std::abs(pair[1] - cr)});
            }
        }
    }
    // One step of luma leeway, for rounding differences between the two conversions.
    EXPECT_LE(worst_luma, 1);
    // The reference rounds each pixel before the mean is taken.
    EXPECT_LE(worst_chroma, 1.5);
}

// Both converters take the same arguments, so either is chosen as a function pointer. The defaults
// ask for every row; the rows test below shows an end past the height is clamped.
Nv12 converted(const Bgrx& source, bool vector, uint32_t first_row = 0, uint32_t end_row = UINT32_MAX) {
    Nv12 target(source.width, source.height);
    (vector ? Platform::bgrx_to_nv12 : Platform::bgrx_to_nv12_plain)(source.picture(), target.picture(),
                                                                     first_row, end_row);
    return target;
}

struct size_case_t {
    uint32_t width, height;
};

class RandomPictures : public ::testing::TestWithParam<size_case_t> {};

TEST_P(RandomPictures, MatchLibswscaleAndTheVectorPathMatchesThePlainOne) {
    const size_case_t size = GetParam();
    Bgrx source(size.width, size.height);
    // Seeded from the size, so each size gets its own pictures that are the same on every run.
    std::mt19937 random(size.width * 7919 + size.height);
    for (uint32_t row = 0; row < size.height; ++row) {
        for (uint32_t x = 0; x < size.width; ++x) {
            source.set(x, row, uint32_t(random()) & 0xffffff);
        }
    }
    // The vector path must match the plain one byte for byte, not just stay within tolerance; only
    // the vector output is then compared with libswscale.
    const Nv12 fast = converted(source, true), plain = converted(source, false);
    EXPECT_EQ(fast.luma, plain.luma);
    EXPECT_EQ(fast.chroma, plain.chroma);
    expect_like_swscale(source, fast);
}

// Single pixels, odd widths and heights, widths either side of 32, and two screen sizes, one of
// them with an odd height.
INSTANTIATE_TEST_SUITE_P(Sizes, RandomPictures,
                         ::testing::Values(size_case_t{1, 1}, size_case_t{2, 2}, size_case_t{3, 5},
                                           size_case_t{31, 3}, size_case_t{32, 2}, size_case_t{33, 17},
                                           size_case_t{97, 64}, size_case_t{1366, 767},
                                           size_case_t{1920, 1080}));

TEST(BgrxToNv12, ExtremesAndGradientsMatchLibswscale) {
    Bgrx source(130, 66);
    for (uint32_t row = 0; row < source.height; ++row) {
        for (uint32_t x = 0; x < source.width; ++x) {
            // The pattern changes every 3 columns and every 5 rows, so many 2x2 blocks straddle
            // edges between white, black, a grey ramp and a red-against-blue ramp. For x = 10, row
            // = 3: level 23 and choice 3, giving red 23 and blue 232.
            const uint32_t level = (x * 2 + row) & 0xff;
            const uint32_t choices[4] = {0xffffff, 0x000000, level * 0x010101, (level << 16) | (255 - level)};
            source.set(x, row, choices[(x / 3 + row / 5) % 4]);
        }
    }
    expect_like_swscale(source, converted(source, true));
}

TEST(BgrxToNv12, ColourBarsGiveTheirBt709Values) {
    struct bar_t {
        uint32_t rgb;
        int y, cb, cr;
    };
    const bar_t bars[] = {
        // 100 % bars.
        {0xffffff, 235, 128, 128},
        {0xffff00, 219, 16, 138},
        {0x00ffff, 188, 154, 16},
        {0x00ff00, 173, 42, 26},
        {0xff00ff, 78, 214, 230},
        {0xff0000, 63, 102, 240},
        {0x0000ff, 32, 240, 118},
        {0x000000, 16, 128, 128},
        // 75 % bars.
        {0xbfbfbf, 180, 128, 128},
        {0xbfbf00, 168, 44, 136},
        {0x00bfbf, 145, 147, 44},
        {0x00bf00, 133, 63, 52},
        {0xbf00bf, 63, 193, 204},
        {0xbf0000, 51, 109, 212},
        {0x0000bf, 28, 212, 120},
    };
    const uint32_t bar_width = 40;  // a vector block and a plain tail each
    // Fifteen 40-pixel bars make a 600x4 picture; 40 is even, so no 2x2 block straddles two bars
    // and every value can be compared exactly.
    Bgrx source(bar_width * uint32_t(std::size(bars)), 4);
    for (uint32_t x = 0; x < source.width; ++x) {
        for (uint32_t row = 0; row < source.height; ++row) {
            source.set(x, row, bars[x / bar_width].rgb);
        }
    }
    for (bool vector : {true, false}) {
        const Nv12 target = converted(source, vector);
        for (size_t i = 0; i < std::size(bars); ++i) {
            SCOPED_TRACE(testing::Message() << "bar " << i << (vector ? " vector" : " plain"));
            for (uint32_t x = uint32_t(i) * bar_width; x < uint32_t(i + 1) * bar_width; x += 2) {
                // Samples row 1 at odd columns and chroma row 1, which covers source rows 2 and 3,
                // so no edge of the picture is involved.
                ASSERT_EQ(target.luma[source.width + x + 1], bars[i].y) << x;
                ASSERT_EQ(target.chroma[target.chroma_width + x], bars[i].cb) << x;
                ASSERT_EQ(target.chroma[target.chroma_width + x + 1], bars[i].cr) << x;
            }
        }
    }
}

TEST(BgrxToNv12, OnlyTheAskedRowsRoundedToChromaRowsAreWritten) {
    Bgrx source(70, 21);
    std::mt19937 random(5);
    // Every byte is random, the filler byte included.
    for (uint8_t& byte : source.pixels) {
        byte = uint8_t(random());
    }
    const Nv12 whole = converted(source, true);
    // Rows 5 to 10 widen to 4 to 11; the last rows (20, odd) alone.
    for (const auto& range : {std::make_pair(5u, 11u), std::make_pair(20u, 21u), std::make_pair(20u, 99u)}) {
        const Nv12 part = converted(source, true, range.first, range.second);
        // The start rounds down to even and the end rounds up to even, then is clamped to the
        // height. 5..11 gives 4..12; 20..21 gives 20..min(22, 21) = 21; 20..99 gives 20..21. Only
        // row 20, the odd last row, is written, together with chroma row 10.
        const uint32_t first = range.first & ~1u, end = std::min((range.second + 1) & ~1u, source.height);
        for (uint32_t row = 0; row < source.height; ++row) {
            const bool inside = row >= first && row < end;
            for (uint32_t x = 0; x < source.width; ++x) {
                const size_t at = size_t(row) * source.width + x;
                // Rows outside the widened range must keep the fill byte; rows inside must equal
                // the whole-picture conversion.
                ASSERT_EQ(part.luma[at], inside ? whole.luma[at] : 0x11) << row << "," << x;
                // Chroma rows are checked from the even row that owns them; the width is 70, so
                // chroma_width equals the width.
                if (row % 2 == 0) {
                    const size_t chroma_at = (row / 2) * part.chroma_width + x;
                    ASSERT_EQ(part.chroma[chroma_at], inside ? whole.chroma[chroma_at] : 0x22)
                        << row << "," << x;
                }
            }
        }
    }
}

}  // namespace
