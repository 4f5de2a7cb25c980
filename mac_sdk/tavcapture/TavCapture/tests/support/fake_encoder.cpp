/*
 * Implements the fake encoder: calls from the host post work onto the encoder's own serial queue,
 * where encode_now reads the picture's stamped counter and passes the delegate a header record and
 * a frame record. A mutex guards the configuration, whether a session is open and the frame index,
 * while the counters are atomic so tests can read them from any thread. Queued work holds only a
 * weak pointer, and syncDestroy and session_open wait for the queue to drain.
 * FakeEncoders::factory makes encoders until refuse is called.
 */
#include "support/fake_encoder.h"

#include "TavCapture/EncoderDelegate.h"
#include "platform/frame_counter.h"

namespace {

const uint8_t START_CODE[4] = {0, 0, 0, 1};

// Writes big-endian: 320 becomes 00 00 01 40.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(value >> shift));
    }
}

}  // namespace

FakeEncoder::FakeEncoder(const EncoderRoles& roles)
    : queue_(roles.make_serial_queue("fake encoder", Platform::queue_priority_t::user_interactive)),
      delegate_(nullptr) {}

FakeEncoder::~FakeEncoder() {
    // Work still queued finds the encoder gone and does nothing.
    queue_.reset();
}

void FakeEncoder::queue(std::function<void(FakeEncoder&)> work) {
    // The encoder must already be owned by a shared_ptr, as make_shared in the factory ensures, or
    // shared_from_this throws.
    std::weak_ptr<FakeEncoder> weak = shared_from_this();
    queue_->post([weak, work] {
        // The locked pointer keeps the encoder alive while the work runs. If it is the last owner,
        // the destructor runs on the queue's thread.
        if (std::shared_ptr<FakeEncoder> self = weak.lock()) {
            work(*self);
        }
    });
}

void FakeEncoder::configEcoder(int32_t width, int32_t height, int32_t bitrate, int32_t framerate, bool yuv444,
                               bool h265) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The configuration is only stored here, and no session is opened. Frames encoded afterwards
    // pick up the new values.
    config_ = config_t{width, height, bitrate, framerate, yuv444, h265};
}

void FakeEncoder::configVideoSettings(int32_t bitrate, int32_t framerate) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_.bitrate = bitrate;
        config_.framerate = framerate;
    }
    // A settings change always reopens the session. The frame index restarts at 0, so the next
    // frame is a key frame.
    queue([](FakeEncoder& self) { self.open_session(); });
}

void FakeEncoder::createEncoder() {
    queue([](FakeEncoder& self) {
        std::lock_guard<std::mutex> lock(self.mutex_);
        // Unlike configVideoSettings, a repeated create on an open session keeps the running frame
        // index.
        if (!self.open_) {
            self.open_ = true;
            self.frame_in_session_ = 0;
            ++self.opened_;
        }
    });
}

void FakeEncoder::open_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    frame_in_session_ = 0;
    ++opened_;
}

void FakeEncoder::encode(std::shared_ptr<Platform::SampleBuffer> sampleBuffer) {
    queue([sampleBuffer](FakeEncoder& self) { self.encode_now(*sampleBuffer); });
}

void FakeEncoder::encode_now(const Platform::SampleBuffer& sample) {
    config_t config;
    uint64_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Frames that arrive before a session opens, after a destroy, or without an image are
        // dropped, and they are not counted in frames_.
        if (!open_ || !sample.image) {
            return;
        }
        config = config_;
        index = frame_in_session_++;
    }
    // Keys fall every 2 × frame rate frames: at 30 fps, indexes 0, 60, 120…. A frame rate of zero
    // or less falls back to 60.
    const uint64_t interval = config.framerate > 0 ? 2 * uint64_t(config.framerate) : 60;
    const bool key = index % interval == 0;
    const Platform::PixelBuffer& image = *sample.image;
    uint32_t counter = 0xFFFFFFFF;
    Platform::read_frame_counter(image.plane(0), image.bytes_per_row(0), image.width(), image.height(),
                                 counter);
    // Counted even when no delegate is set.
    ++frames_;
    // The delegate is read once, so a concurrent setDelegate cannot split the header from its
    // frame.
    EncoderDelegate* delegate = delegate_;
    if (delegate == nullptr) {
        return;
    }
    if (key) {
        // The header carries the picture's own size, not the configured one.
        const std::vector<uint8_t> bytes =
            header(int32_t(image.width()), int32_t(image.height()), config.h265);
        delegate->didEncoder(this, bytes.data(), int32_t(bytes.size()), true, true);
    }
    // The frame is 10 bytes: start code, 'F', key flag and the 4-byte counter, which is the size
    // parse_frame insists on.
    std::vector<uint8_t> frame(START_CODE, START_CODE + 4);
    frame.push_back('F');
    frame.push_back(key ? 1 : 0);
    put_u32(frame, counter);
    delegate->didEncoder(this, frame.data(), int32_t(frame.size()), key, false);
}

void FakeEncoder::destroy() {
    queue([](FakeEncoder& self) {
        // destroys_ rises when the queue runs this work, not when destroy is called.
        ++self.destroys_;
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.open_ = false;
    });
}

void FakeEncoder::syncDestroy() {
    ++sync_destroys_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // open_ is closed before waiting, so any encode still queued finds no session and delivers
        // nothing.
        open_ = false;
    }
    // A delivery in progress ends before this returns.
    queue_->wait_until_finished();
}

FakeEncoder::config_t FakeEncoder::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

bool FakeEncoder::session_open() const {
    // Draining first means the answer reflects every call made before it.
    queue_->wait_until_finished();
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::vector<uint8_t> FakeEncoder::header(int32_t width, int32_t height, bool h265) {
    std::vector<uint8_t> bytes(START_CODE, START_CODE + 4);
    bytes.push_back('H');
    put_u32(bytes, uint32_t(width));
    put_u32(bytes, uint32_t(height));
    bytes.push_back(h265 ? 1 : 0);
    return bytes;
}

bool FakeEncoder::parse_frame(const uint8_t* data, size_t size, frame_t& frame) {
    if (size != 10 || !std::equal(START_CODE, START_CODE + 4, data) || data[4] != 'F') {
        return false;
    }
    frame.key = data[5] != 0;
    // For example, bytes 00 00 01 2C give a counter of 300.
    frame.counter = uint32_t(data[6]) << 24 | uint32_t(data[7]) << 16 | uint32_t(data[8]) << 8 | data[9];
    return true;
}

video_encoder_factory_t FakeEncoders::factory() {
    // The lambda captures this, so FakeEncoders must outlive every use of the factory. While
    // refusing, it returns null and counts nothing.
    return [this](const EncoderRoles& roles) -> std::shared_ptr<TCEncoder> {
        if (refusing_) {
            return nullptr;
        }
        ++made_;
        return std::make_shared<FakeEncoder>(roles);
    };
}
