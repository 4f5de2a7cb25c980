#ifndef TAVCAPTURE_TAVCAPTURE_VIDEOTOOLBOXENCODER_H
#define TAVCAPTURE_TAVCAPTURE_VIDEOTOOLBOXENCODER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TavCapture/EncoderRoles.h"
#include "TavCapture/TCEncoder.h"
#include "thread/mutex.h"

// The video encoder of one display over the platform's real-time
// compression session. Every operation queues its work on the encoder's own
// serial queue; the session delivers on a thread of its own. Made with
// std::make_shared: queued work and deliveries hold the encoder only while
// it lives, and none reaches it once it is gone.
class VideoToolboxEncoder final : public TCEncoder,
                                  public Platform::CompressionOutputBase,
                                  public std::enable_shared_from_this<VideoToolboxEncoder> {
public:
    // The average bit rate a session is given, in kbit/s.
    static constexpr int32_t MIN_BITRATE = 1000;
    static constexpr int32_t MAX_BITRATE = 100000;

    explicit VideoToolboxEncoder(const EncoderRoles& roles);
    ~VideoToolboxEncoder() override;
    VideoToolboxEncoder(const VideoToolboxEncoder&) = delete;
    VideoToolboxEncoder& operator=(const VideoToolboxEncoder&) = delete;

    void configEcoder(int32_t width, int32_t height, int32_t bitrate, int32_t framerate, bool yuv444,
                      bool h265) override;
    void configVideoSettings(int32_t bitrate, int32_t framerate) override;
    void encode(std::shared_ptr<Platform::SampleBuffer> sampleBuffer) override;
    void destroy() override;
    void createEncoder() override;
    void syncDestroy() override;
    void setDelegate(EncoderDelegate* delegate) override { _delegate = delegate; }
    EncoderDelegate* delegate() const override { return _delegate; }

    // The rate the last rate step left: clamped with a session open, as
    // given without one.
    int32_t bitrate() const { return _bitrate; }
    int32_t framerate() const { return _framerate; }

    void compression_did_output(int32_t status, Platform::EncodedSample* sample) override;

    // Replaces in place the 4-byte big-endian length before each NAL unit
    // with the start code 00 00 00 01; stops at a unit that would pass the
    // end. False when it stopped there.
    static bool rewriteLengthPrefixes(uint8_t* data, size_t size);
    // The parameter sets of the format, each after a start code.
    static std::vector<uint8_t> videoHeader(const Platform::video_format_description_t& format);
    // A frame where decoding can start.
    static bool isKeyFrame(const Platform::EncodedSample& sample);

private:
    // Queues work that runs only while the encoder lives.
    void queue(std::function<void(VideoToolboxEncoder&)> work);
    void _createEncoder();
    void _configVideoSettings(int32_t bitrate, int32_t framerate);
    void compressYUV420SampleBuffer(const Platform::SampleBuffer& sampleBuffer);
    void didCompress(Platform::EncodedSample& sample);
    std::shared_ptr<Platform::CompressionSession> currentSession() const;

    const std::shared_ptr<Platform::SystemLog> _systemLog;
    const std::shared_ptr<Platform::CompressionService> _compression;
    // Guards session, which the queue and syncDestroy's caller share; nothing
    // is called while it is held.
    mutable Pivrel::Mutex _sessionMutex;
    std::shared_ptr<Platform::CompressionSession> session GUARDED_BY(_sessionMutex);
    std::atomic<int32_t> _bitrate;
    std::atomic<int32_t> _framerate;
    std::atomic<int32_t> _width;
    std::atomic<int32_t> _height;
    std::atomic<bool> _useYUV444;
    std::atomic<bool> _useH265;
    std::unique_ptr<Platform::SerialQueue> _queue;
    std::atomic<EncoderDelegate*> _delegate;
};

#endif
