#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_ENCODER_OUTPUT_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_ENCODER_OUTPUT_H

// What tests feed video encoders and how they look at what comes out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/EncoderDelegate.h"
#include "TavCapture/TCEncoder.h"
#include "platform/sample_buffer.h"
#include "test_support/video_decoder.h"
#include "test_support/wait_limits.h"

const uint8_t START_CODE[4] = {0, 0, 0, 1};

// One delivery as the delegate saw it.
struct delivery_t {
    std::vector<uint8_t> bytes;
    bool key = false;
    bool header = false;
};

// Keeps what an encoder delivers; can hold a delivery until released, and
// can let go of the encoder from within a delivery.
class Deliveries : public EncoderDelegate {
public:
    void didEncoder(TCEncoder* /*encoder*/, const uint8_t* data, int32_t size, bool isKeyFrame,
                    bool isVideoHeader) override {
        std::unique_lock<std::mutex> lock(mutex_);
        list_.push_back(delivery_t{std::vector<uint8_t>(data, data + size), isKeyFrame, isVideoHeader});
        in_delivery_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        std::shared_ptr<TCEncoder> dropped;
        dropped.swap(owned_);
        lock.unlock();
        dropped.reset();  // may destroy the encoder, on its own output thread
        lock.lock();
        in_delivery_ = false;
    }

    // Waits for that many frames (headers not counted) for as long as they
    // keep coming: false once none came for timeout_ms (scaled for the
    // build). How fast an encoder goes depends on how busy the machine is.
    bool wait_frames(size_t count, int timeout_ms = MUST_HAPPEN_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (size_t seen = frames(); seen < count; seen = frames()) {
            if (!changed_.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)),
                                   [&] { return frames() != seen; })) {
                return false;
            }
        }
        return true;
    }
    std::vector<delivery_t> list() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_.size();
    }
    bool in_delivery() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_delivery_;
    }
    void hold(bool holding) {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = holding;
        changed_.notify_all();
    }
    // The delegate holds the encoder until its next delivery lets go of it.
    void own_until_next_delivery(std::shared_ptr<TCEncoder> encoder) {
        std::lock_guard<std::mutex> lock(mutex_);
        owned_ = std::move(encoder);
    }

private:
    size_t frames() const {
        size_t count = 0;
        for (const delivery_t& delivery : list_) {
            count += delivery.header ? 0 : 1;
        }
        return count;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<delivery_t> list_;
    bool holding_ = false;
    bool in_delivery_ = false;
    std::shared_ptr<TCEncoder> owned_;
};

// A captured frame: moving grey bands with the frame counter's stamp.
std::shared_ptr<Platform::SampleBuffer> frame(uint32_t width, uint32_t height, uint32_t counter);

// How many start codes the bytes hold.
size_t start_codes(const std::vector<uint8_t>& bytes);

// Feeds one delivery to the decoder. A header alone holds no picture, which
// the H.264 decoder reports as a failure after it has taken the parameter sets.
bool decode(VideoDecoder& decoder, const std::vector<uint8_t>& bytes, bool header,
            std::vector<decoded_picture_t>& pictures);

// Decodes the deliveries in order; the pictures that come out.
std::vector<decoded_picture_t> decode_pictures(const std::vector<delivery_t>& deliveries, bool h265);
// Decodes the deliveries in order; the frame counters of the pictures.
std::vector<uint32_t> decode_counters(const std::vector<delivery_t>& deliveries, bool h265);
// Whether every picture carries a readable frame counter, each above the one
// before.
::testing::AssertionResult counters_rise(const std::vector<decoded_picture_t>& pictures);

#endif
