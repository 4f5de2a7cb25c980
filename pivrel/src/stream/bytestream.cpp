/*
 * Moves values in and out of a caller's byte buffer through a bounds-checked cursor. In the
 * integer form, the count of leading one-bits in the first byte is the number of bytes that
 * follow, and the remaining bits hold the value big-endian: 0 to 127 take one byte, and values
 * from 2^56 up take nine. Floating values go as raw host bytes, and strings as a length integer
 * followed by their bytes. Each step asks fits or fits_at first; on a range past the end, that
 * sets the shared failed flag and the position stays put.
 */
#include "stream/bytestream.h"

#include <climits>
#include <cstring>
#include <utility>

namespace Pivrel {

namespace {

// Decided by the compiler, so the per-field swap never probes at run time.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

void ByteStream::host_to_net(void* data, unsigned long size) {
    // A big-endian host already stores fields in network order.
    if (!kLittleEndian) {
        return;
    }
    unsigned char* bytes = static_cast<unsigned char*>(data);
    // Reverses the field's bytes; a field of 0 or 1 byte is left as is.
    for (unsigned long i = 0; i < size / 2; ++i) {
        std::swap(bytes[i], bytes[size - 1 - i]);
    }
}

// Reversing bytes is its own inverse, so one routine serves both directions.
void ByteStream::net_to_host(void* data, unsigned long size) { host_to_net(data, size); }

bool ByteStream::seek(unsigned long pos) {
    if (pos > size_) {
        return false;
    }
    position_ = pos;
    return true;
}

void ByteStream::reset(unsigned long size) {
    size_ = size;
    position_ = 0;
    failed_ = false;
}

bool ByteStream::fits(unsigned long len) {
    if (!failed_ && len > left()) {
        failed_ = true;
    }
    return !failed_;
}

bool ByteStream::fits_at(unsigned long pos, unsigned long len) {
    // Written as len > size_ - pos after pos is checked, so pos + len cannot wrap.
    if (!failed_ && (pos > size_ || len > size_ - pos)) {
        failed_ = true;
    }
    return !failed_;
}

// ---- OBStream ----

void OBStream::reset(unsigned char* buffer, unsigned long size) {
    ByteStream::reset(size);
    buffer_ = buffer;
}

OBStream& OBStream::operator<<(bool value) {
    write_integer(value ? 1 : 0);
    return *this;
}

// The cast to the unsigned type of the same width keeps a negative value from being widened with
// its sign: short -1 goes as 65535 in three bytes, not as nine.
OBStream& OBStream::operator<<(signed char value) {
    write_integer(static_cast<unsigned char>(value));
    return *this;
}

OBStream& OBStream::operator<<(unsigned char value) {
    write_integer(value);
    return *this;
}

OBStream& OBStream::operator<<(short value) {
    write_integer(static_cast<unsigned short>(value));
    return *this;
}

OBStream& OBStream::operator<<(unsigned short value) {
    write_integer(value);
    return *this;
}

OBStream& OBStream::operator<<(int value) {
    write_integer(static_cast<unsigned int>(value));
    return *this;
}

OBStream& OBStream::operator<<(unsigned int value) {
    write_integer(value);
    return *this;
}

OBStream& OBStream::operator<<(long long value) {
    write_integer(static_cast<unsigned long long>(value));
    return *this;
}

OBStream& OBStream::operator<<(unsigned long long value) {
    write_integer(value);
    return *this;
}

OBStream& OBStream::operator<<(float value) {
    write(&value, sizeof value);
    return *this;
}

OBStream& OBStream::operator<<(double value) {
    write(&value, sizeof value);
    return *this;
}

OBStream& OBStream::operator<<(const std::string& value) {
    // A length the 32-bit prefix cannot hold would lose the tail unnoticed.
    if (value.size() > UINT_MAX) {
        failed_ = true;
        return *this;
    }
    // If the body does not fit, the position goes back to before the length, but the stream stays
    // failed.
    unsigned long start = position_;
    write_integer(static_cast<unsigned int>(value.size()));
    if (!fits(value.size())) {
        position_ = start;
        return *this;
    }
    write(value.data(), value.size());
    return *this;
}

void OBStream::write(const void* data, unsigned long len) {
    if (!fits(len)) {
        return;
    }
    if (len > 0) {
        std::memcpy(buffer_ + position_, data, len);
    }
    position_ += len;
}

void OBStream::write_bytes(unsigned long pos, const void* data, unsigned long len) {
    // Writes at an absolute offset and leaves the position where it was.
    if (fits_at(pos, len) && len > 0) {
        std::memcpy(buffer_ + pos, data, len);
    }
}

void OBStream::write_integer(unsigned long long value) {
    for (unsigned long len = 1; len <= 8; ++len) {
        if (value <= (1ULL << (7 * len)) - 1) {
            // The prefix has len - 1 leading one-bits: 0x00 for len 1, 0x80 for 2, 0xFE for 8. For
            // example, 300 is above 127 but at most 16383, so it takes two bytes, 0x01 0x2C, which
            // the prefix makes 0x81 0x2C.
            unsigned char prefix = static_cast<unsigned char>((0xFF00u >> (len - 1)) & 0xFFu);
            if (fits(len)) {
                do_write_integer(value, len, prefix);
            }
            return;
        }
    }
    // For values of 2^56 and up, the 0xFF marker and the eight value bytes are checked together,
    // so the marker is never written alone.
    if (fits(9)) {
        buffer_[position_++] = 0xFF;
        do_write_integer(value, 8, 0);
    }
}

void OBStream::do_write_integer(unsigned long long value, unsigned long len, unsigned char prefix) {
    if (len == 0 || len > 8 || !fits(len)) {
        return;
    }
    for (unsigned long i = 0; i < len; ++i) {
        // Writes the low len bytes of value, most significant first. For a value in range, the
        // prefix bits of the first byte are zero, so ORing the prefix keeps the value intact.
        buffer_[position_ + i] = static_cast<unsigned char>(value >> (8 * (len - 1 - i)));
    }
    buffer_[position_] |= prefix;
    position_ += len;
}

// ---- IBStream ----

void IBStream::reset(const unsigned char* buffer, unsigned long size) {
    ByteStream::reset(size);
    buffer_ = buffer;
}

template <typename T>
IBStream& IBStream::read_as(T& value) {
    unsigned long long raw = read_integer();
    if (!failed_) {
        value = static_cast<T>(raw);
    }
    return *this;
}

IBStream& IBStream::operator>>(bool& value) {
    unsigned long long raw = read_integer();
    if (!failed_) {
        value = raw == 1;
    }
    return *this;
}

IBStream& IBStream::operator>>(signed char& value) { return read_as(value); }
IBStream& IBStream::operator>>(unsigned char& value) { return read_as(value); }
IBStream& IBStream::operator>>(short& value) { return read_as(value); }
IBStream& IBStream::operator>>(unsigned short& value) { return read_as(value); }
IBStream& IBStream::operator>>(int& value) { return read_as(value); }
IBStream& IBStream::operator>>(unsigned int& value) { return read_as(value); }
IBStream& IBStream::operator>>(long long& value) { return read_as(value); }
IBStream& IBStream::operator>>(unsigned long long& value) { return read_as(value); }

IBStream& IBStream::operator>>(float& value) {
    read(&value, sizeof value);
    return *this;
}

IBStream& IBStream::operator>>(double& value) {
    read(&value, sizeof value);
    return *this;
}

IBStream& IBStream::operator>>(std::string& value) {
    // Saved so that a refused string leaves the position at its length. When the length read
    // itself fails, length stays 0 and fits(0) still reports the failure.
    unsigned long start = position_;
    unsigned int length = 0;
    *this >> length;
    // A length beyond what is left is corrupt: it never sizes the string.
    if (!fits(length)) {
        position_ = start;
        return *this;
    }
    value.assign(reinterpret_cast<const char*>(buffer_ + position_), length);
    position_ += length;
    return *this;
}

void IBStream::read(void* data, unsigned long len) {
    if (!fits(len)) {
        return;
    }
    if (len > 0) {
        std::memcpy(data, buffer_ + position_, len);
    }
    position_ += len;
}

void IBStream::read_bytes(unsigned long pos, void* data, unsigned long len) {
    if (fits_at(pos, len) && len > 0) {
        std::memcpy(data, buffer_ + pos, len);
    }
}

unsigned long long IBStream::read_integer() {
    if (!fits(1)) {
        return 0;
    }
    unsigned char first = buffer_[position_++];
    if (first <= 0x7F) {
        return first;
    }
    // The number of leading one-bits is the number of bytes that follow.
    unsigned long count = 8;
    // 0xFF is handled apart because ~0xFF & 0xFF is 0, and __builtin_clz of 0 is undefined.
    if (first != 0xFF) {
        // clz counts over 32 bits, so 24 is taken off. For first byte 0x81, ~first & 0xFF is 0x7E,
        // clz is 25 and count is 1, and the kept bits are 0x81 & 0x3F = 0x01.
        count = static_cast<unsigned long>(__builtin_clz(~first & 0xFFu)) - 24;
    }
    unsigned long long value =
        do_read_integer(static_cast<unsigned char>(first & (0xFFu >> (count + 1))), count);
    // Steps back over the first byte, so a refused read leaves the position where it began.
    if (failed_) {
        --position_;
    }
    return value;
}

unsigned long long IBStream::do_read_integer(unsigned char first_bits, unsigned long count) {
    if (!fits(count)) {
        return 0;
    }
    unsigned long long value = first_bits;
    for (unsigned long i = 0; i < count; ++i) {
        value = (value << 8) | buffer_[position_ + i];
    }
    position_ += count;
    return value;
}

}  // namespace Pivrel
