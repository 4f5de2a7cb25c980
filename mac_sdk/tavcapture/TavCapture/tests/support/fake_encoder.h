#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_FAKE_ENCODER_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_FAKE_ENCODER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TavCapture/EncoderFactory.h"
#include "TavCapture/TCEncoder.h"

// A stand-in video encoder. Like a real one it works on a serial queue of
// its own and delivers on that queue's thread: a header before the first
// frame of a session and before every key frame (every 2 × frame rate
// frames), then the frame. Instead of compressing it describes:
//   header: 00 00 00 01 'H' width (32-bit big-endian) height h265-flag
//   frame:  00 00 00 01 'F' key-flag frame-counter (32-bit big-endian)
// where the counter is read from the picture's stamp (0xFFFFFFFF when it
// cannot be read).
class FakeEncoder : public TCEncoder, public std::enable_shared_from_this<FakeEncoder> {
public:
    struct config_t {
        int32_t width = 0;
        int32_t height = 0;
        int32_t bitrate = 0;
        int32_t framerate = 0;
        bool yuv444 = false;
        bool h265 = false;
    };
    struct frame_t {
        bool key = false;
        uint32_t counter = 0;
    };

    explicit FakeEncoder(const EncoderRoles& roles);
    ~FakeEncoder() override;

    void configEcoder(int32_t width, int32_t height, int32_t bitrate, int32_t framerate, bool yuv444,
                      bool h265) override;
    void configVideoSettings(int32_t bitrate, int32_t framerate) override;
    void encode(std::shared_ptr<Platform::SampleBuffer> sampleBuffer) override;
    void destroy() override;
    void createEncoder() override;
    void syncDestroy() override;
    void setDelegate(EncoderDelegate* delegate) override { delegate_ = delegate; }
    EncoderDelegate* delegate() const override { return delegate_; }

    config_t config() const;
    bool session_open() const;
    unsigned int sessions_opened() const { return opened_; }
    unsigned int destroys() const { return destroys_; }
    unsigned int sync_destroys() const { return sync_destroys_; }
    unsigned int frames_encoded() const { return frames_; }

    static std::vector<uint8_t> header(int32_t width, int32_t height, bool h265);
    // False when the bytes are not a frame of this encoder.
    static bool parse_frame(const uint8_t* data, size_t size, frame_t& frame);

private:
    // Queues work that runs only while the encoder lives.
    void queue(std::function<void(FakeEncoder&)> work);
    void open_session();
    void encode_now(const Platform::SampleBuffer& sample);

    std::unique_ptr<Platform::SerialQueue> queue_;
    std::atomic<EncoderDelegate*> delegate_;
    // Guards config_, open_ and frame_in_session_.
    mutable std::mutex mutex_;
    config_t config_;
    bool open_ = false;
    uint64_t frame_in_session_ = 0;
    std::atomic<unsigned int> opened_{0};
    std::atomic<unsigned int> destroys_{0};
    std::atomic<unsigned int> sync_destroys_{0};
    std::atomic<unsigned int> frames_{0};
};

// Makes FakeEncoders and counts them; it does not keep them, so an encoder
// goes when its user lets go of it, as a real one would.
class FakeEncoders {
public:
    video_encoder_factory_t factory();
    size_t count() const { return made_; }
    // From now on the factory makes nothing.
    void refuse() { refusing_ = true; }

private:
    std::atomic<size_t> made_{0};
    std::atomic<bool> refusing_{false};
};

#endif
