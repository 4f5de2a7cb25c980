#pragma once

#include <cstdint>

// The 6-byte header before every frame: the bytes "QX", then the payload
// length as unsigned 32-bit big-endian.
#pragma pack(push, 1)
struct RawTcpHeader {
    static constexpr uint16_t magic_value = 0x5851;  // "QX" on little-endian hosts
    static constexpr uint32_t size = 6;
    // Frames announcing more are refused: more than the largest encoded video frame.
    static constexpr uint32_t max_length = 64u * 1024 * 1024;

    RawTcpHeader() = default;
    explicit RawTcpHeader(uint32_t payload_length);

    bool check() const;
    uint32_t get_length() const;

    uint16_t magic;
    uint32_t length;  // network byte order
};
#pragma pack(pop)

static_assert(sizeof(RawTcpHeader) == RawTcpHeader::size, "the frame header is 6 bytes on the wire");
