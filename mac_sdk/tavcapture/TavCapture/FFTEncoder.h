#ifndef TAVCAPTURE_TAVCAPTURE_FFTENCODER_H
#define TAVCAPTURE_TAVCAPTURE_FFTENCODER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "TavCapture/EncoderRoles.h"
#include "TavCapture/TCEncoder.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The software video encoder of one display, on libavcodec's libx264 or
// libx265. Every operation queues its work on the encoder's own serial
// queue, which also delivers the output. Unlike the hardware-style encoder
// it delivers no separate video header: the parameter sets travel inside
// the key frames. Made with std::make_shared: queued work holds the encoder
// only while it lives.
class FFTEncoder final : public TCEncoder, public std::enable_shared_from_this<FFTEncoder> {
public:
    // Keeps the system log and a serial queue of its own.
    explicit FFTEncoder(const EncoderRoles& roles);
    ~FFTEncoder() override;
    FFTEncoder(const FFTEncoder&) = delete;
    FFTEncoder& operator=(const FFTEncoder&) = delete;

    void configEcoder(int32_t width, int32_t height, int32_t bitrate, int32_t framerate, bool yuv444,
                      bool h265) override;
    void configVideoSettings(int32_t bitrate, int32_t framerate) override;
    void encode(std::shared_ptr<Platform::SampleBuffer> sampleBuffer) override;
    void destroy() override;
    void createEncoder() override;
    void syncDestroy() override;
    void setDelegate(EncoderDelegate* delegate) override { _delegate = delegate; }
    EncoderDelegate* delegate() const override { return _delegate; }

    bool useHardwareDecoder() const { return _useHardwareDecoder; }
    void setUseHardwareDecoder(bool use) { _useHardwareDecoder = use; }
    // The picture size the next open uses.
    int32_t width() const { return _width; }
    int32_t height() const { return _height; }

    // A packet where decoding can start: its flags carry the key flag.
    static bool isKeyFrame(int packetFlags);

private:
    // Queues work that runs only while the encoder lives.
    void queue(std::function<void(FFTEncoder&)> work);
    void _open();
    // The encoder's options, consumed by the open.
    void openCodec();
    void configAvctx();
    void _encoderToH264(const Platform::SampleBuffer& sampleBuffer);
    void receivePackets();
    void _destroy();
    // Convert the picture into _picture at the context's size and describe
    // it to pFrame.
    void imageBufferToYuv420(const Platform::PixelBuffer& image);
    void imageBufferToYuv444(const Platform::PixelBuffer& image);
    void fillFrame(int format, int width, int height);

    const std::shared_ptr<Platform::SystemLog> _systemLog;
    // Used on the queue only.
    AVFrame* pFrame;
    AVPacket* pkt;
    AVCodecContext* avctx;
    const AVCodec* _ecoder;
    // The converted planes of the picture being sent.
    std::vector<uint8_t> _picture;
    std::vector<uint8_t> _chroma;
    int32_t framecnt;

    std::atomic<bool> _isDestroy;
    std::atomic<int32_t> _width;
    std::atomic<int32_t> _height;
    std::atomic<int32_t> _bitrate;
    std::atomic<int32_t> _framerate;
    std::atomic<bool> _yuv444;
    std::atomic<bool> _h256;
    std::atomic<bool> _useHardwareDecoder;
    std::atomic<EncoderDelegate*> _delegate;
    std::unique_ptr<Platform::SerialQueue> _queue;
};

#endif
