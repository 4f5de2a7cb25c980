#ifndef TAVCAPTURE_PLATFORM_COMPRESSION_SESSION_H
#define TAVCAPTURE_PLATFORM_COMPRESSION_SESSION_H

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "platform/sample_buffer.h"

namespace Platform {

// Results of the compression operations: 0 is success.
enum compression_status_t : int32_t {
    COMPRESSION_OK = 0,
    COMPRESSION_PARAMETER_ERROR = -1,
    COMPRESSION_INVALID_SESSION = -2,
    COMPRESSION_ENCODER_NOT_FOUND = -3,
    COMPRESSION_ENCODER_FAILED = -4,
    COMPRESSION_PROPERTY_NOT_SUPPORTED = -5,
};

// The codecs, by their four-character codes "avc1" and "hvc1".
enum class video_codec_t : uint32_t {
    h264 = 0x61766331,
    hevc = 0x68766331,
};

// What a session can be told. Keys without a meaning for an encoder are
// accepted and have no effect.
enum class compression_property_t {
    using_hardware_accelerated_video_encoder,
    require_hardware_accelerated_video_encoder,
    enable_hardware_accelerated_video_encoder,
    real_time,
    prioritize_encoding_speed_over_quality,
    allow_frame_reordering,
    allow_open_gop,
    enable_low_latency_rate_control,
    video_encoder_pixel_buffer_attributes,
    profile_level,
    color_primaries,
    transfer_function,
    ycbcr_matrix,
    // (bytes, seconds) pairs: at most that many bytes in any window of that
    // many seconds; a pair with a zero or negative member sets no limit.
    data_rate_limits,
    // Bits per second.
    average_bit_rate,
    // Frames per second; 0 or less leaves it unspecified.
    expected_frame_rate,
    // At most this many frames from one key frame to the next; 0 or less
    // leaves it unspecified.
    max_key_frame_interval,
};

enum class profile_level_t {
    h264_constrained_high_auto_level,
};

using property_value_t = std::variant<bool, int64_t, std::vector<int64_t>, profile_level_t, color_standard_t>;

// The stream a session makes: its codec, picture size and parameter sets
// (VPS, SPS, PPS for HEVC; SPS, PPS for H.264, in that order), each without
// start code or length.
struct video_format_description_t {
    video_codec_t codec;
    int32_t width;
    int32_t height;
    std::vector<std::vector<uint8_t>> parameter_sets;
};

// What is known about one compressed frame.
struct sample_attachments_t {
    // Not a point where decoding can start.
    bool not_sync = false;
    bool depends_on_others = false;
};

// One compressed frame: its NAL units, each after its length as 4 bytes
// big-endian, without parameter sets, which are in the format description.
// The receiver may rewrite the bytes in place.
struct EncodedSample {
    std::shared_ptr<const video_format_description_t> format;
    std::vector<uint8_t> data;
    media_time_t presentation_time = media_time_t::invalid();
    // Empty when nothing is known: then the frame is not a key frame.
    std::vector<sample_attachments_t> attachments;
};

// Receives a session's output, on the session's own thread, one frame at a
// time in the order they were handed in.
class CompressionOutputBase {
public:
    virtual ~CompressionOutputBase() = default;
    // A frame, or an error status with no sample, or no sample for a frame
    // the encoder dropped.
    virtual void compression_did_output(int32_t status, EncodedSample* sample) = 0;
};

// One real-time compression session. Thread-safe; the output is never
// called on a caller's thread.
class CompressionSession {
public:
    // Invalidates the session.
    virtual ~CompressionSession() = default;

    // Applies to the frames handed in after it; a change the open encoder
    // cannot take in flight reopens it, so that the next frame is a key frame.
    virtual int32_t set_property(compression_property_t key, const property_value_t& value) = 0;
    // Gets the encoder ready with the properties set so far.
    virtual int32_t prepare_to_encode_frames() = 0;
    // Queues a bi-planar 4:2:0 picture of the session's size; the session
    // holds it until it has been encoded.
    virtual int32_t encode_frame(std::shared_ptr<const PixelBuffer> image, media_time_t presentation_time,
                                 media_time_t duration) = 0;
    // Drops the frames not yet encoded and ends the session. When it
    // returns, the output is not called any more and no call is in
    // progress, unless it is called from the output itself.
    virtual void invalidate() = 0;
};

// Makes compression sessions.
class CompressionService {
public:
    virtual ~CompressionService() = default;
    // A session for pictures of that size in pixels, delivering to `output`,
    // which must outlive the session's output calls; null and the status when
    // the size or the codec cannot be had.
    virtual std::unique_ptr<CompressionSession> create_session(int32_t width, int32_t height,
                                                               video_codec_t codec,
                                                               CompressionOutputBase* output,
                                                               int32_t& status) = 0;
};

}  // namespace Platform

#endif
