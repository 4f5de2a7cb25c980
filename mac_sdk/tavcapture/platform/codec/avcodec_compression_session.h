#ifndef TAVCAPTURE_PLATFORM_CODEC_AVCODEC_COMPRESSION_SESSION_H
#define TAVCAPTURE_PLATFORM_CODEC_AVCODEC_COMPRESSION_SESSION_H

#include <memory>

#include "platform/compression_session.h"
#include "platform/serial_queue.h"

namespace Platform {

class MemoryTrimmer;

// A compression session on libavcodec's libx264 or libx265. Frames are
// encoded on a queue of the session's own, which also delivers the output;
// the encoder is opened, reconfigured and closed only there.
class AvcodecCompressionSession : public CompressionSession {
public:
    // `width` and `height` must be at least 2; an odd one loses its last
    // column or row, which 4:2:0 encoders cannot take. The trimmer, when
    // given, is told when the encoder opens and closes.
    AvcodecCompressionSession(int32_t width, int32_t height, video_codec_t codec,
                              CompressionOutputBase* output, const serial_queue_maker_t& make_queue,
                              std::shared_ptr<MemoryTrimmer> trimmer = nullptr);
    ~AvcodecCompressionSession() override;
    AvcodecCompressionSession(const AvcodecCompressionSession&) = delete;
    AvcodecCompressionSession& operator=(const AvcodecCompressionSession&) = delete;

    int32_t set_property(compression_property_t key, const property_value_t& value) override;
    int32_t prepare_to_encode_frames() override;
    int32_t encode_frame(std::shared_ptr<const PixelBuffer> image, media_time_t presentation_time,
                         media_time_t duration) override;
    void invalidate() override;

    // Whether libavcodec has the encoder of the codec.
    static bool encoder_available(video_codec_t codec);

private:
    struct State;
    // Shared with the queued work, which may run after this object is gone
    // when the output destroys the session.
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace Platform

#endif
