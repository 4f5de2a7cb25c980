/*
 * Checks each session request and builds a libavcodec session for it. Every session gets the
 * service's queue maker and the one shared memory trimmer, so the trimmer counts encoder opens and
 * closes across all sessions.
 */
#include "platform/codec/avcodec_compression_service.h"

#include "platform/codec/avcodec_compression_session.h"
#include "platform/src/memory_trimmer.h"

namespace Platform {

AvcodecCompressionService::AvcodecCompressionService(serial_queue_maker_t make_queue)
    : make_queue_(std::move(make_queue)), trimmer_(std::make_shared<MemoryTrimmer>()) {}

AvcodecCompressionService::~AvcodecCompressionService() = default;

std::unique_ptr<CompressionSession> AvcodecCompressionService::create_session(int32_t width, int32_t height,
                                                                              video_codec_t codec,
                                                                              CompressionOutputBase* output,
                                                                              int32_t& status) {
    // A side under 2 would round down to zero, since the session encodes even sides only. Only
    // H.264 and HEVC have encoders here.
    if (output == nullptr || width < 2 || height < 2 || width > MAX_SIDE || height > MAX_SIDE ||
        (codec != video_codec_t::h264 && codec != video_codec_t::hevc)) {
        status = COMPRESSION_PARAMETER_ERROR;
        return nullptr;
    }
    // The encoder is looked up now, so a missing library fails at creation rather than on the
    // first frame.
    if (!AvcodecCompressionSession::encoder_available(codec)) {
        status = COMPRESSION_ENCODER_NOT_FOUND;
        return nullptr;
    }
    status = COMPRESSION_OK;
    return std::unique_ptr<CompressionSession>(
        new AvcodecCompressionSession(width, height, codec, output, make_queue_, trimmer_));
}

}  // namespace Platform
