/*
 * Builds test input for video encoders and checks what comes out. frame paints a two-plane
 * picture, stamps it with its counter and times it at counter/30 seconds. decode_pictures runs
 * deliveries through a VideoDecoder in order, and decode_counters and counters_rise read the stamp
 * back from each decoded picture's luma plane. Together they let a test compare the frames that
 * went in with the pictures that came out.
 */
#include "support/encoder_output.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/frame_counter.h"

// A captured frame: moving grey bands with the frame counter's stamp.
std::shared_ptr<Platform::SampleBuffer> frame(uint32_t width, uint32_t height, uint32_t counter) {
    auto picture = std::make_shared<Platform::PixelBuffer>(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Luma is 16 + (x + y + 4·counter) % 200, so it stays within 16..215. For example,
            // x=3, y=2, counter=1 gives 25, and the bands move 4 steps per frame. Indexing by
            // bytes_per_row leaves row padding alone.
            picture->plane(0)[y * picture->bytes_per_row(0) + x] = uint8_t(16 + (x + y + 4 * counter) % 200);
        }
    }
    // Plane 1 is filled with 128, padding included, which is neutral chroma and keeps the picture
    // grey.
    std::memset(picture->plane(1), 128, picture->bytes_per_row(1) * picture->plane_height(1));
    // The stamp is written after the bands so that it overwrites them.
    Platform::stamp_frame_counter(*picture, counter);
    auto sample = std::make_shared<Platform::SampleBuffer>();
    sample->image = picture;
    // Presentation time is counter/30 s: counter 45 is at 1.5 s.
    sample->presentation_time = Platform::media_time_t::make(counter, 30);
    return sample;
}

// How many start codes the bytes hold.
size_t start_codes(const std::vector<uint8_t>& bytes) {
    size_t count = 0;
    // Every offset is tested, and i + 4 <= size keeps the comparison inside the buffer.
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        count += std::equal(START_CODE, START_CODE + 4, bytes.begin() + long(i)) ? 1 : 0;
    }
    return count;
}

// Feeds one delivery to the decoder. A header alone holds no picture, which
// the H.264 decoder reports as a failure after it has taken the parameter sets.
bool decode(VideoDecoder& decoder, const std::vector<uint8_t>& bytes, bool header,
            std::vector<decoded_picture_t>& pictures) {
    // A failed header still counts as success, but a failed frame does not.
    return decoder.decode(bytes.data(), bytes.size(), pictures) || header;
}

// Decodes the deliveries in order; the frame counters of the pictures.
std::vector<decoded_picture_t> decode_pictures(const std::vector<delivery_t>& deliveries, bool h265) {
    VideoDecoder decoder(h265);
    std::vector<decoded_picture_t> pictures;
    for (const delivery_t& delivery : deliveries) {
        EXPECT_TRUE(decode(decoder, delivery.bytes, delivery.header, pictures));
    }
    // Flushing collects pictures the decoder was still holding back.
    decoder.flush(pictures);
    return pictures;
}

std::vector<uint32_t> decode_counters(const std::vector<delivery_t>& deliveries, bool h265) {
    std::vector<uint32_t> counters;
    for (const decoded_picture_t& picture : decode_pictures(deliveries, h265)) {
        // The read's result is ignored, so an unreadable stamp leaves 0xFFFFFFFF in the list.
        uint32_t counter = 0xFFFFFFFF;
        Platform::read_frame_counter(picture.luma.data(), picture.bytes_per_row, picture.width,
                                     picture.height, counter);
        counters.push_back(counter);
    }
    return counters;
}

::testing::AssertionResult counters_rise(const std::vector<decoded_picture_t>& pictures) {
    uint32_t previous = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        uint32_t counter = 0;
        if (!Platform::read_frame_counter(pictures[i].luma.data(), pictures[i].bytes_per_row,
                                          pictures[i].width, pictures[i].height, counter)) {
            return ::testing::AssertionFailure() << "picture " << i << " has no frame counter";
        }
        // Equal counters fail, so a repeated picture fails, while gaps between counters pass.
        if (i > 0 && counter <= previous) {
            return ::testing::AssertionFailure()
                   << "picture " << i << ": " << counter << " after " << previous;
        }
        previous = counter;
    }
    return ::testing::AssertionSuccess();
}
