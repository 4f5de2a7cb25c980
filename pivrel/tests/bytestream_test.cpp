/*
 * Tests the ByteStream byte-order helpers, the OBStream writer and the IBStream reader. Integers
 * travel in a prefix-length form whose first byte's leading one bits count the extra bytes, floats
 * and doubles take a fixed four and eight bytes, and strings take a length and then their bytes.
 * The overrun tests check that a write or read that does not fit moves nothing, leaves buffer and
 * target untouched, and keeps the stream failed until reset.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/bytestream.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Pivrel::ByteStream;
using Pivrel::IBStream;
using Pivrel::OBStream;

TEST(ByteOrder, ReversesEachFieldInPlace) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {{}, {}},
        {{0x11}, {0x11}},
        {{0x01, 0x02}, {0x02, 0x01}},
        {{0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}},
        {{0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        Bytes field = c.in;
        ByteStream::host_to_net(field.data(), field.size());
        EXPECT_EQ(field, c.out);
        ByteStream::net_to_host(field.data(), field.size());
        EXPECT_EQ(field, c.in);
    }
    // On a little-endian host this value lies in memory as 0D 0C 0B 0A; reversing it puts the most
    // significant byte first, the order checked below.
    uint32_t value = 0x0A0B0C0D;
    ByteStream::host_to_net(&value, sizeof value);
    const unsigned char* wire = reinterpret_cast<const unsigned char*>(&value);
    EXPECT_EQ(Bytes(wire, wire + 4), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
}

// Writes into 16 bytes of 0xEE, more than the nine-byte longest form, then cuts the buffer to what
// tell() reports, so only the bytes the encoder wrote remain.
Bytes encode(unsigned long long value) {
    Bytes buffer(16, 0xEE);
    OBStream out(buffer.data(), buffer.size());
    out << value;
    EXPECT_FALSE(out.failed());
    buffer.resize(out.tell());
    return buffer;
}

// The first byte's leading ones count the bytes that follow, and its remaining bits are the
// value's highest bits, giving 7, 14, 21, 28, 35, 42, 49, 56 and 64 value bits for one to nine
// bytes. For example, 300 (0x12C) exceeds 127 and so takes two bytes: the prefix 10 followed by
// the high six bits 000001 gives 0x81, and the low byte is 0x2C.
TEST(PrefixLengthInteger, EncodesEachLengthAtItsBoundaries) {
    struct Case {
        unsigned long long value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x80}},
        {255, {0x80, 0xFF}},
        {300, {0x81, 0x2C}},
        {16383, {0xBF, 0xFF}},
        {16384, {0xC0, 0x40, 0x00}},
        {2097151, {0xDF, 0xFF, 0xFF}},
        {2097152, {0xE0, 0x20, 0x00, 0x00}},
        {0xFFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
        {268435456, {0xF0, 0x10, 0x00, 0x00, 0x00}},
        {0x7FFFFFFFFULL, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x800000000ULL, {0xF8, 0x08, 0x00, 0x00, 0x00, 0x00}},
        {0x3FFFFFFFFFFULL, {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x40000000000ULL, {0xFC, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x1FFFFFFFFFFFFULL, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x2000000000000ULL, {0xFE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0xFFFFFFFFFFFFFFULL, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {1ULL << 56, {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encode(c.value), c.bytes);

        IBStream in(c.bytes.data(), c.bytes.size());
        unsigned long long back = 0;
        in >> back;
        EXPECT_FALSE(in.failed());
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(in.left(), 0u);

        // The exact size fits; one byte less writes nothing and fails.
        Bytes exact(c.bytes.size());
        OBStream fit(exact.data(), exact.size());
        fit << c.value;
        EXPECT_FALSE(fit.failed());
        Bytes guard(c.bytes.size(), 0xEE);
        // Only size - 1 bytes are offered, and the guard bytes keep 0xEE, so the encoder checks
        // the full length before writing any byte.
        OBStream tight(guard.data(), guard.size() - 1);
        tight << c.value;
        EXPECT_TRUE(tight.failed());
        EXPECT_EQ(tight.tell(), 0u);
        EXPECT_EQ(guard, Bytes(c.bytes.size(), 0xEE));

        // A truncated encoding fails without reading past the end.
        IBStream cut(c.bytes.data(), c.bytes.size() - 1);
        unsigned long long untouched = 42;
        cut >> untouched;
        EXPECT_TRUE(cut.failed());
        EXPECT_EQ(untouched, 42u);
        EXPECT_EQ(cut.tell(), 0u);
    }
}

// Four encodings of 5 of growing length: the two-byte 80 05, the one-byte 05, the three-byte C0 00
// 05, and FF followed by eight bytes. Forms longer than needed are accepted, including the
// nine-byte one read into an unsigned int.
TEST(PrefixLengthInteger, LongerFormsReadAsTheSameValue) {
    const Bytes wire = {0x80, 0x05, 0x05, 0xC0, 0x00, 0x05, 0xFF, 0, 0, 0, 0, 0, 0, 0, 5};
    IBStream in(wire.data(), wire.size());
    unsigned int a = 0, b = 0, c = 0, d = 0;
    in >> a >> b >> c >> d;
    EXPECT_FALSE(in.failed());
    EXPECT_EQ((std::vector<unsigned int>{a, b, c, d}), (std::vector<unsigned int>{5, 5, 5, 5}));
}

// Signed values are written as their two's-complement pattern at their own width. As a signed
// char, -1 is 0xFF and needs the two-byte form 80 FF; as an int it is 0xFFFFFFFF, the five-byte F0
// FF FF FF FF. Reading that int's encoding into a long long therefore gives 4294967295, not -1.
TEST(ByteStreamTypes, SignedValuesAndNarrowReads) {
    unsigned char buffer[64];
    OBStream out(buffer, sizeof buffer);
    out << static_cast<signed char>(-1) << static_cast<short>(-1) << -1 << -1 << -2LL << true;
    EXPECT_EQ(Bytes(buffer, buffer + 12),
              (Bytes{0x80, 0xFF, 0xC0, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF}));

    IBStream in(buffer, out.tell());
    signed char sc = 0;
    short s = 0;
    int i = 0;
    long long widened = 0, ll = 0;
    bool flag = false;
    in >> sc >> s >> i >> widened >> ll >> flag;
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(sc, -1);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(widened, 4294967295LL);
    EXPECT_EQ(ll, -2);
    EXPECT_TRUE(flag);
    EXPECT_EQ(in.left(), 0u);
}

// A bool is read as an integer and is true only for the value 1, so 02 is false while the two-byte
// 80 01 is true.
TEST(ByteStreamTypes, BoolIsTrueOnlyForOne) {
    const Bytes wire = {0x00, 0x01, 0x02, 0x80, 0x01};
    IBStream in(wire.data(), wire.size());
    bool values[4] = {true, false, true, false};
    in >> values[0] >> values[1] >> values[2] >> values[3];
    EXPECT_FALSE(values[0]);
    EXPECT_TRUE(values[1]);
    EXPECT_FALSE(values[2]);
    EXPECT_TRUE(values[3]);
}

// The empty string is the single length byte 00, and the 200-character text needs the two-byte
// length 80 C8, so the total is 5 + 4 (float) + 8 (double) + 2 + 200 = 219.
TEST(ByteStreamTypes, StringsAndFloatsRoundTrip) {
    const std::string long_text(200, 'x');
    unsigned char buffer[256];
    OBStream out(buffer, sizeof buffer);
    out << std::string() << std::string("abc") << 1.5f << -0.25 << long_text;
    ASSERT_FALSE(out.failed());
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x00, 0x03, 0x61, 0x62, 0x63}));
    EXPECT_EQ(out.tell(), 5u + 4 + 8 + 2 + 200);

    IBStream in(buffer, out.tell());
    std::string empty = "junk", abc, text;
    float f = 0;
    double d = 0;
    in >> empty >> abc >> f >> d >> text;
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(empty, "");
    EXPECT_EQ(abc, "abc");
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -0.25);
    EXPECT_EQ(text, long_text);
}

TEST(ByteStreamOverrun, StringLengthBeyondTheBufferIsRefused) {
    // Claims 0xFFFFFFFF bytes of content, holds two.
    const Bytes wire = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 'h', 'i'};
    IBStream in(wire.data(), wire.size());
    std::string text = "kept";
    in >> text;
    EXPECT_TRUE(in.failed());
    // The whole read is refused, so the string keeps its old value and not even the length prefix
    // is consumed.
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(in.tell(), 0u);
}

TEST(ByteStreamOverrun, FailureIsStickyUntilReset) {
    unsigned char buffer[4] = {0, 0, 0, 0};
    OBStream out(buffer, sizeof buffer);
    out << 1.0;  // 8 bytes into 4
    EXPECT_TRUE(out.failed());
    out << 7;  // would fit, but the stream has failed
    EXPECT_EQ(out.tell(), 0u);
    EXPECT_EQ(buffer[0], 0);
    out << std::string("abcd");  // prefix fits, content does not
    EXPECT_EQ(out.tell(), 0u);

    // reset clears the failure and rewinds. "abcd" needs 1 + 4 = 5 of the 4 bytes, so it fails
    // with nothing written, while "abc" needs exactly 4 and leaves none.
    out.reset(buffer, sizeof buffer);
    EXPECT_FALSE(out.failed());
    out << std::string("abcd");
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.tell(), 0u);
    out.reset(buffer, sizeof buffer);
    out << std::string("abc");
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(out.left(), 0u);

    // Only 2 of the buffer's 4 bytes are offered, so the float's 4 do not fit; the failed stream
    // then skips the char too, and both keep their values. After reset, the first byte (the length
    // 03 written above) reads back as 3.
    IBStream in(buffer, 2);
    float f = 3.0f;
    unsigned char c = 9;
    in >> f >> c;
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(f, 3.0f);
    EXPECT_EQ(c, 9);
    in.reset(buffer, 4);
    in >> c;
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(c, 3);
}

TEST(ByteStreamOverrun, AbsoluteAccessStaysInsideTheBuffer) {
    unsigned char buffer[8] = {};
    OBStream out(buffer, sizeof buffer);
    const unsigned char two[2] = {0xAB, 0xCD};
    // write_bytes and read_bytes address an absolute offset without moving the cursor. 6 + 2 ends
    // exactly at 8 and 7 + 2 does not; the largest offset, where offset + 2 would overflow, is
    // refused too.
    out.write_bytes(6, two, 2);
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(out.tell(), 0u);
    EXPECT_EQ(buffer[7], 0xCD);
    out.write_bytes(7, two, 2);
    EXPECT_TRUE(out.failed());
    out.reset(buffer, sizeof buffer);
    out.write_bytes(std::numeric_limits<unsigned long>::max(), two, 2);
    EXPECT_TRUE(out.failed());

    IBStream in(buffer, sizeof buffer);
    unsigned char got[2] = {};
    in.read_bytes(6, got, 2);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(got[0], 0xAB);
    in.read_bytes(9, got, 1);
    EXPECT_TRUE(in.failed());
}

TEST(ByteStreamCursor, SeekTellLeftReset) {
    unsigned char buffer[10];
    OBStream out(buffer, sizeof buffer);
    // Seeking to the very end is allowed, while seeking past it is refused with the cursor left at
    // 4.
    EXPECT_TRUE(out.seek(10));
    EXPECT_EQ(out.left(), 0u);
    EXPECT_TRUE(out.seek(4));
    EXPECT_FALSE(out.seek(11));
    EXPECT_EQ(out.tell(), 4u);
    EXPECT_EQ(out.left(), 6u);

    unsigned char other[3];
    out.reset(other, sizeof other);
    EXPECT_EQ(out.tell(), 0u);
    EXPECT_EQ(out.left(), 3u);
    out << 300;
    EXPECT_EQ(other[0], 0x81);
}

}  // namespace
