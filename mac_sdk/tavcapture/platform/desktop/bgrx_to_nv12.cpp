#include "platform/desktop/bgrx_to_nv12.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRINE_HAVE_AVX2_PATH 1
#endif

namespace Platform {

namespace {

// BT.709 from full-range RGB to video range (luma 16 to 235, chroma 16 to
// 240), in 1/32768. Each chroma row sums to zero, so greys stay neutral.
const int SHIFT = 15;
const int Y_R = 5983, Y_G = 20127, Y_B = 2032;
const int CB_R = -3298, CB_G = -11094, CB_B = 14392;
const int CR_R = 14392, CR_G = -13072, CR_B = -1320;
// Offset and rounding; chroma is taken from the sum of four pixels.
const int Y_ADD = (16 << SHIFT) + (1 << (SHIFT - 1));
const int C_SHIFT = SHIFT + 2;
const int C_ADD = (128 << C_SHIFT) + (1 << (C_SHIFT - 1));

// One pair of rows: the pixels of both (the same row twice for an odd last
// row) and where their luma and the one chroma row go.
struct row_pair_t {
    const uint8_t* top;
    const uint8_t* bottom;
    uint8_t* luma_top;
    uint8_t* luma_bottom;
    uint8_t* chroma;
};

inline uint8_t luma_of(const uint8_t* pixel) {
    return uint8_t((Y_B * pixel[0] + Y_G * pixel[1] + Y_R * pixel[2] + Y_ADD) >> SHIFT);
}

// Columns [x, width) of a row pair, one 2x2 block at a time.
void convert_pair_plain(const row_pair_t& rows, uint32_t x, uint32_t width) {
    for (; x < width; x += 2) {
        // An odd last column counts twice.
        const uint32_t right = x + 1 < width ? x + 1 : x;
        const uint8_t* block[4] = {rows.top + 4 * x, rows.top + 4 * right, rows.bottom + 4 * x,
                                   rows.bottom + 4 * right};
        rows.luma_top[x] = luma_of(block[0]);
        rows.luma_bottom[x] = luma_of(block[2]);
        if (right != x) {
            rows.luma_top[right] = luma_of(block[1]);
            rows.luma_bottom[right] = luma_of(block[3]);
        }
        int b = 0, g = 0, r = 0;
        for (const uint8_t* pixel : block) {
            b += pixel[0];
            g += pixel[1];
            r += pixel[2];
        }
        rows.chroma[x] = uint8_t((CB_B * b + CB_G * g + CB_R * r + C_ADD) >> C_SHIFT);
        rows.chroma[x + 1] = uint8_t((CR_B * b + CR_G * g + CR_R * r + C_ADD) >> C_SHIFT);
    }
}

#ifdef TAVRINE_HAVE_AVX2_PATH

const uint32_t AVX2_COLUMNS = 32;

// Coefficients for _mm256_madd_epi16 on 16-bit B, G, R, X.
__attribute__((target("avx2"))) inline __m256i coefficients(int b, int g, int r) {
    return _mm256_setr_epi16(b, g, r, 0, b, g, r, 0, b, g, r, 0, b, g, r, 0);
}

// The luma of 8 pixels, as 32-bit values in pixel order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i low, __m256i high, __m256i factors) {
    const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(low, factors), _mm256_madd_epi16(high, factors));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(Y_ADD)), SHIFT);
}

// Cb, Cr of the four 2x2 blocks of 8 columns of two rows, as 32-bit values:
// Cb0 Cr0 Cb1 Cr1 | Cb2 Cr2 Cb3 Cr3.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i low, __m256i high) {
    // Each 16-bit B, G, R, X of a pixel pair, summed with its right neighbour.
    const __m256i pairs_low = _mm256_add_epi16(low, _mm256_srli_si256(low, 8));
    const __m256i pairs_high = _mm256_add_epi16(high, _mm256_srli_si256(high, 8));
    const __m256i blocks = _mm256_unpacklo_epi64(pairs_low, pairs_high);
    const __m256i cb = _mm256_madd_epi16(blocks, coefficients(CB_B, CB_G, CB_R));
    const __m256i cr = _mm256_madd_epi16(blocks, coefficients(CR_B, CR_G, CR_R));
    __m256i both = _mm256_hadd_epi32(cb, cr);  // Cb0 Cb1 Cr0 Cr1 per lane
    both = _mm256_shuffle_epi32(both, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm256_srai_epi32(_mm256_add_epi32(both, _mm256_set1_epi32(C_ADD)), C_SHIFT);
}

// Four registers of eight 32-bit values, packed to 32 bytes in order.
__attribute__((target("avx2"))) inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Columns [0, width rounded down to 32) of a row pair; returns where it stopped.
__attribute__((target("avx2"))) uint32_t convert_pair_avx2(const row_pair_t& rows, uint32_t width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i luma_factors = coefficients(Y_B, Y_G, Y_R);
    uint32_t x = 0;
    for (; x + AVX2_COLUMNS <= width; x += AVX2_COLUMNS) {
        __m256i top[4], bottom[4], chroma[4];
        for (int i = 0; i < 4; ++i) {
            const __m256i upper =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.top + 4 * (x + 8 * i)));
            const __m256i lower =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.bottom + 4 * (x + 8 * i)));
            const __m256i upper_low = _mm256_unpacklo_epi8(upper, zero);
            const __m256i upper_high = _mm256_unpackhi_epi8(upper, zero);
            const __m256i lower_low = _mm256_unpacklo_epi8(lower, zero);
            const __m256i lower_high = _mm256_unpackhi_epi8(lower, zero);
            top[i] = luma8(upper_low, upper_high, luma_factors);
            bottom[i] = luma8(lower_low, lower_high, luma_factors);
            chroma[i] =
                chroma8(_mm256_add_epi16(upper_low, lower_low), _mm256_add_epi16(upper_high, lower_high));
        }
        // The bottom row first: for an odd last row both are the same row.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.luma_bottom + x),
                            pack32(bottom[0], bottom[1], bottom[2], bottom[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.luma_top + x),
                            pack32(top[0], top[1], top[2], top[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.chroma + x),
                            pack32(chroma[0], chroma[1], chroma[2], chroma[3]));
    }
    return x;
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2") != 0;
    return supported;
}

#endif

row_pair_t row_pair(const bgrx_picture_t& source, const nv12_picture_t& target, uint32_t row) {
    const uint32_t next = row + 1 < source.height ? row + 1 : row;
    return row_pair_t{source.pixels + row * source.bytes_per_row, source.pixels + next * source.bytes_per_row,
                      target.luma + row * target.luma_bytes_per_row,
                      target.luma + next * target.luma_bytes_per_row,
                      target.chroma + (row / 2) * target.chroma_bytes_per_row};
}

void convert(const bgrx_picture_t& source, const nv12_picture_t& target, uint32_t first_row, uint32_t end_row,
             bool vector) {
    end_row = std::min(end_row, source.height);
    for (uint32_t row = first_row & ~1u; row < end_row; row += 2) {
        const row_pair_t rows = row_pair(source, target, row);
        uint32_t x = 0;
#ifdef TAVRINE_HAVE_AVX2_PATH
        if (vector && has_avx2()) {
            x = convert_pair_avx2(rows, source.width);
        }
#else
        (void)vector;
#endif
        convert_pair_plain(rows, x, source.width);
    }
}

}  // namespace

void bgrx_to_nv12(const bgrx_picture_t& source, const nv12_picture_t& target, uint32_t first_row,
                  uint32_t end_row) {
    convert(source, target, first_row, end_row, true);
}

void bgrx_to_nv12_plain(const bgrx_picture_t& source, const nv12_picture_t& target, uint32_t first_row,
                        uint32_t end_row) {
    convert(source, target, first_row, end_row, false);
}

}  // namespace Platform
