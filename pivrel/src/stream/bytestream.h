#ifndef PIVREL_STREAM_BYTESTREAM_H
#define PIVREL_STREAM_BYTESTREAM_H

#include <string>

#include "utility/uncopy.h"

namespace Pivrel {

// A cursor over a caller's byte range, and the system's byte-order swap.
//
// A write or read that would pass the end of the range moves nothing and
// sets a sticky failed flag; every later write or read then does nothing
// (reads leave their target unchanged) until the stream is reset.
class ByteStream : private Uncopy {
public:
    explicit ByteStream(unsigned long size) : size_(size), position_(0), failed_(false) {}

    // Swap one field of `size` bytes between host order and big-endian.
    static void host_to_net(void* data, unsigned long size);
    static void net_to_host(void* data, unsigned long size);

    bool seek(unsigned long pos);
    unsigned long tell() const { return position_; }
    unsigned long left() const { return size_ - position_; }
    void reset(unsigned long size);

    // True once a write or read has been refused for passing the end.
    bool failed() const { return failed_; }

protected:
    // Marks the stream failed unless `len` bytes fit at the position;
    // true when they fit and the stream has not failed before.
    bool fits(unsigned long len);
    // The same for an absolute range that leaves the position alone.
    bool fits_at(unsigned long pos, unsigned long len);

    unsigned long size_;
    unsigned long position_;
    bool failed_;
};

class OBStream : public ByteStream {
public:
    OBStream(unsigned char* buffer, unsigned long size) : ByteStream(size), buffer_(buffer) {}
    void reset(unsigned char* buffer, unsigned long size);

    OBStream& operator<<(bool value);
    OBStream& operator<<(signed char value);
    OBStream& operator<<(unsigned char value);
    OBStream& operator<<(short value);
    OBStream& operator<<(unsigned short value);
    OBStream& operator<<(int value);
    OBStream& operator<<(unsigned int value);
    OBStream& operator<<(long long value);
    OBStream& operator<<(unsigned long long value);
    OBStream& operator<<(float value);
    OBStream& operator<<(double value);
    OBStream& operator<<(const std::string& value);

    void write(const void* data, unsigned long len);
    void write_bytes(unsigned long pos, const void* data, unsigned long len);
    void write_integer(unsigned long long value);
    void do_write_integer(unsigned long long value, unsigned long len, unsigned char prefix);
    void check_write(unsigned long len) { fits(len); }

private:
    unsigned char* buffer_;
};

class IBStream : public ByteStream {
public:
    IBStream(const unsigned char* buffer, unsigned long size) : ByteStream(size), buffer_(buffer) {}
    void reset(const unsigned char* buffer, unsigned long size);

    IBStream& operator>>(bool& value);
    IBStream& operator>>(signed char& value);
    IBStream& operator>>(unsigned char& value);
    IBStream& operator>>(short& value);
    IBStream& operator>>(unsigned short& value);
    IBStream& operator>>(int& value);
    IBStream& operator>>(unsigned int& value);
    IBStream& operator>>(long long& value);
    IBStream& operator>>(unsigned long long& value);
    IBStream& operator>>(float& value);
    IBStream& operator>>(double& value);
    IBStream& operator>>(std::string& value);

    void read(void* data, unsigned long len);
    void read_bytes(unsigned long pos, void* data, unsigned long len);
    // Returns 0 when the stream has failed or fails on this read.
    unsigned long long read_integer();
    unsigned long long do_read_integer(unsigned char first_bits, unsigned long count);
    void check_read(unsigned long len) { fits(len); }

private:
    // Reads an integer and stores its low bits in `value` unless the read failed.
    template <typename T>
    IBStream& read_as(T& value);

    const unsigned char* buffer_;
};

}  // namespace Pivrel

#endif
