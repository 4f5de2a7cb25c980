/*
 * Drives one display's hardware compression session and turns its output into start-code form.
 * Each public call posts work to the encoder's serial queue; that work holds the encoder only if
 * it still lives, so queued steps run in call order and never after the encoder is gone. The
 * session is created on the queue and published under `_sessionMutex`; `syncDestroy` takes it out
 * under the same lock and ends it outside the lock. The session calls `compression_did_output` on
 * its own thread. That path sends the parameter sets as a header before each key frame, then the
 * frame with its length prefixes replaced by start codes.
 */
#include "TavCapture/VideoToolboxEncoder.h"

#include <algorithm>

#include "TavCapture/EncoderDelegate.h"

namespace {

// Same size as the 4-byte length prefix it replaces, so the rewrite happens in place.
const uint8_t START_CODE[4] = {0, 0, 0, 1};

}  // namespace

VideoToolboxEncoder::VideoToolboxEncoder(const EncoderRoles& roles)
    : _systemLog(roles.system_log),
      _compression(roles.compression),
      _bitrate(0),
      _framerate(0),
      _width(0),
      _height(0),
      _useYUV444(false),
      _useH265(false),
      _queue(roles.make_serial_queue("VideoToolboxEncoder", Platform::queue_priority_t::user_interactive)),
      _delegate(nullptr) {}

VideoToolboxEncoder::~VideoToolboxEncoder() {
    _systemLog->log("VideoToolboxEncoder dealloc");
    // The queued session end may no longer run: end the session here.
    syncDestroy();
    _queue.reset();
}

void VideoToolboxEncoder::queue(std::function<void(VideoToolboxEncoder&)> work) {
    // An encoder not owned by a `shared_ptr` has an empty `weak_from_this`, so none of its queued
    // work would ever run.
    std::weak_ptr<VideoToolboxEncoder> weak = weak_from_this();
    _queue->post([weak, work] {
        if (std::shared_ptr<VideoToolboxEncoder> self = weak.lock()) {
            work(*self);
        }
    });
}

void VideoToolboxEncoder::configEcoder(int32_t width, int32_t height, int32_t bitrate, int32_t framerate,
                                       bool yuv444, bool h265) {
    _width = width;
    _height = height;
    _useH265 = h265;
    _useYUV444 = yuv444;
    // Queued rather than stored, so it runs before the `createEncoder` step that follows. With no
    // session open it only stores the rates, which `_createEncoder` then applies.
    queue([bitrate, framerate](VideoToolboxEncoder& self) { self._configVideoSettings(bitrate, framerate); });
}

void VideoToolboxEncoder::createEncoder() {
    queue([](VideoToolboxEncoder& self) { self._createEncoder(); });
}

void VideoToolboxEncoder::configVideoSettings(int32_t bitrate, int32_t framerate) {
    _bitrate = bitrate;
    _framerate = framerate;
    _systemLog->log("configVideoSettings bitrate = %d framerate = %d", int(bitrate), int(framerate));
    // Changing the rate restarts the session: the old one is ended, and a new one opens with the
    // `_bitrate` and `_framerate` stored above.
    queue([](VideoToolboxEncoder& self) {
        self._systemLog->log("configVideoSettings _destroy");
        self.syncDestroy();
        self._createEncoder();
    });
}

void VideoToolboxEncoder::encode(std::shared_ptr<Platform::SampleBuffer> sampleBuffer) {
    queue([sampleBuffer](VideoToolboxEncoder& self) { self.compressYUV420SampleBuffer(*sampleBuffer); });
}

void VideoToolboxEncoder::destroy() {
    queue([](VideoToolboxEncoder& self) {
        self._systemLog->log("destroy _destroy");
        self.syncDestroy();
    });
}

void VideoToolboxEncoder::syncDestroy() {
    // The swap makes a second call find no session and do nothing. `invalidate` runs after the
    // lock is released because it may wait for a delivery.
    std::shared_ptr<Platform::CompressionSession> ending;
    {
        Pivrel::MutexLock lock(_sessionMutex);
        ending.swap(session);
    }
    if (ending) {
        // Waits for a delivery in progress, unless this is the delivery.
        ending->invalidate();
        _systemLog->log("VTCompressionSessionInvalidate");
    }
}

std::shared_ptr<Platform::CompressionSession> VideoToolboxEncoder::currentSession() const {
    Pivrel::MutexLock lock(_sessionMutex);
    return session;
}

void VideoToolboxEncoder::_createEncoder() {
    using Platform::compression_property_t;
    _systemLog->log("VTCompressionSessionCreate");
    // An open session is kept as it is, so a repeated create changes nothing; `status` is not
    // examined, only whether a session came back.
    if (currentSession() || !_compression) {
        return;
    }
    int32_t status = 0;
    std::shared_ptr<Platform::CompressionSession> created = _compression->create_session(
        _width, _height, _useH265 ? Platform::video_codec_t::hevc : Platform::video_codec_t::h264, this,
        status);
    if (!created) {
        return;
    }
    const std::pair<compression_property_t, bool> switches[] = {
        {compression_property_t::using_hardware_accelerated_video_encoder, true},
        {compression_property_t::require_hardware_accelerated_video_encoder, true},
        {compression_property_t::enable_hardware_accelerated_video_encoder, true},
        {compression_property_t::real_time, true},
        {compression_property_t::prioritize_encoding_speed_over_quality, true},
        {compression_property_t::allow_frame_reordering, false},
        {compression_property_t::allow_open_gop, false},
        {compression_property_t::enable_low_latency_rate_control, true},
        {compression_property_t::video_encoder_pixel_buffer_attributes, true},
    };
    for (const auto& entry : switches) {
        created->set_property(entry.first, entry.second);
    }
    created->set_property(compression_property_t::profile_level,
                          Platform::profile_level_t::h264_constrained_high_auto_level);
    const std::pair<compression_property_t, const char*> colors[] = {
        {compression_property_t::color_primaries, "Failed to set color primaries"},
        {compression_property_t::transfer_function, "Failed to set transfer function"},
        {compression_property_t::ycbcr_matrix, "Failed to set color matrix"},
    };
    for (const auto& entry : colors) {
        // A colour property that fails is only logged; the session is still used.
        if (created->set_property(entry.first, Platform::color_standard_t::itu_r_709_2) != 0) {
            _systemLog->write(entry.second);
        }
    }
    {
        // Published only after its properties are set, so `encode` never sees a half-configured
        // session.
        Pivrel::MutexLock lock(_sessionMutex);
        session = created;
    }
    _configVideoSettings(_bitrate, _framerate);
    created->prepare_to_encode_frames();
}

void VideoToolboxEncoder::_configVideoSettings(int32_t bitrate, int32_t framerate) {
    using Platform::compression_property_t;
    std::shared_ptr<Platform::CompressionSession> current = currentSession();
    if (!current) {
        _bitrate = bitrate;
        _framerate = framerate;
        return;
    }
    // In 64 bits: a large bitrate in kbit/s does not fit 32 bits as bit/s.
    current->set_property(compression_property_t::data_rate_limits,
                          std::vector<int64_t>{0, int64_t(bitrate) * 1000});
    const int32_t clamped = std::max(MIN_BITRATE, std::min(MAX_BITRATE, bitrate));
    current->set_property(compression_property_t::average_bit_rate, int64_t(clamped) * 1000);
    current->set_property(compression_property_t::expected_frame_rate, int64_t(framerate));
    // Two seconds of frames, e.g. 60 at 30 fps.
    current->set_property(compression_property_t::max_key_frame_interval, 2 * int64_t(framerate));
    _bitrate = clamped;
    _framerate = framerate;
}

void VideoToolboxEncoder::compressYUV420SampleBuffer(const Platform::SampleBuffer& sampleBuffer) {
    std::shared_ptr<Platform::CompressionSession> current = currentSession();
    // With no open session or no image, the frame is dropped without a log.
    if (!current || !sampleBuffer.image) {
        return;
    }
    const int32_t status = current->encode_frame(sampleBuffer.image, sampleBuffer.presentation_time,
                                                 Platform::media_time_t::invalid());
    if (status != 0) {
        _systemLog->log("compressYUV420SampleBuffer = %d", int(status));
    }
}

void VideoToolboxEncoder::compression_did_output(int32_t status, Platform::EncodedSample* sample) {
    // Held for the delivery: the delegate may let go of the last other reference.
    std::shared_ptr<VideoToolboxEncoder> self = weak_from_this().lock();
    if (!self) {
        return;
    }
    if (status != 0) {
        _systemLog->log("Video Compression error, status = %d", int(status));
        return;
    }
    if (sample != nullptr) {
        didCompress(*sample);
    }
}

void VideoToolboxEncoder::didCompress(Platform::EncodedSample& sample) {
    const bool keyFrame = isKeyFrame(sample);
    // A key frame without a format description goes out with no header.
    if (keyFrame && sample.format) {
        const std::vector<uint8_t> header = videoHeader(*sample.format);
        // The delegate is read once, so a concurrent `setDelegate` cannot change it between the
        // check and the call.
        if (EncoderDelegate* receiver = _delegate) {
            receiver->didEncoder(this, header.data(), int32_t(header.size()), true, true);
        }
    }
    // The false result is not checked: a unit whose length would pass the end keeps its prefix and
    // is sent as it is.
    rewriteLengthPrefixes(sample.data.data(), sample.data.size());
    if (EncoderDelegate* receiver = _delegate) {
        receiver->didEncoder(this, sample.data.data(), int32_t(sample.data.size()), keyFrame, false);
    }
}

bool VideoToolboxEncoder::rewriteLengthPrefixes(uint8_t* data, size_t size) {
    uint64_t offset = 0;
    // `size > 4` keeps `size - 4` from wrapping. With two 3-byte units in 14 bytes, the offset
    // goes 0, 7, 14, and then the loop stops.
    while (size > 4 && offset < size - 4) {
        const uint64_t length = uint64_t(data[offset]) << 24 | uint64_t(data[offset + 1]) << 16 |
                                uint64_t(data[offset + 2]) << 8 | uint64_t(data[offset + 3]);
        // A unit would pass the end when its length exceeds the bytes after its prefix.
        if (length > size - offset - 4) {
            return false;
        }
        std::copy(START_CODE, START_CODE + 4, data + offset);
        offset += length + 4;
    }
    return true;
}

std::vector<uint8_t> VideoToolboxEncoder::videoHeader(const Platform::video_format_description_t& format) {
    std::vector<uint8_t> header;
    for (const std::vector<uint8_t>& set : format.parameter_sets) {
        header.insert(header.end(), START_CODE, START_CODE + 4);
        header.insert(header.end(), set.begin(), set.end());
    }
    return header;
}

bool VideoToolboxEncoder::isKeyFrame(const Platform::EncodedSample& sample) {
    // A sample with no attachments counts as not a key frame.
    return !sample.attachments.empty() && !sample.attachments.front().not_sync &&
           !sample.attachments.front().depends_on_others;
}
