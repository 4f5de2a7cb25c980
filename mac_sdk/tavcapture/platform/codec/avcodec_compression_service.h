#ifndef TAVCAPTURE_PLATFORM_CODEC_AVCODEC_COMPRESSION_SERVICE_H
#define TAVCAPTURE_PLATFORM_CODEC_AVCODEC_COMPRESSION_SERVICE_H

#include "platform/compression_session.h"
#include "platform/serial_queue.h"

namespace Platform {

// Compression sessions on libavcodec, the same for every backend.
class AvcodecCompressionService : public CompressionService {
public:
    explicit AvcodecCompressionService(serial_queue_maker_t make_queue);

    std::unique_ptr<CompressionSession> create_session(int32_t width, int32_t height, video_codec_t codec,
                                                       CompressionOutputBase* output,
                                                       int32_t& status) override;

    // The largest picture side a session takes.
    static constexpr int32_t MAX_SIDE = 16384;

private:
    const serial_queue_maker_t make_queue_;
};

}  // namespace Platform

#endif
