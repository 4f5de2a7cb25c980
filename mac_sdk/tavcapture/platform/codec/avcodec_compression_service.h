#ifndef TAVCAPTURE_PLATFORM_CODEC_AVCODEC_COMPRESSION_SERVICE_H
#define TAVCAPTURE_PLATFORM_CODEC_AVCODEC_COMPRESSION_SERVICE_H

#include <memory>

#include "platform/compression_session.h"
#include "platform/serial_queue.h"

namespace Platform {

class MemoryTrimmer;

// Compression sessions on libavcodec, the same for every backend. Closing an
// encoder frees many megabytes at once: once none has been open for a
// moment, the service has the C library give its free memory back to the system.
class AvcodecCompressionService : public CompressionService {
public:
    explicit AvcodecCompressionService(serial_queue_maker_t make_queue);
    ~AvcodecCompressionService() override;

    std::unique_ptr<CompressionSession> create_session(int32_t width, int32_t height, video_codec_t codec,
                                                       CompressionOutputBase* output,
                                                       int32_t& status) override;

    // The largest picture side a session takes.
    static constexpr int32_t MAX_SIDE = 16384;

private:
    const serial_queue_maker_t make_queue_;
    // Shared with the sessions, which may outlive the service.
    const std::shared_ptr<MemoryTrimmer> trimmer_;
};

}  // namespace Platform

#endif
