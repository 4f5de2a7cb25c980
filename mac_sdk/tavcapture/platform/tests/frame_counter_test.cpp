/*
 * Tests the frame counter stamped into pictures: the block size chosen for each picture size,
 * reading back a counter that draw_headless_picture drew, refusing a damaged stamp, and reading
 * the counter after lossy H.264 and HEVC coding. encode_pictures draws numbered pictures, copies
 * them into libavcodec frames and returns the encoded packets. The last test decodes those packets
 * with VideoDecoder and matches each decoded picture's counter to its position, which relies on
 * the encoder keeping frames in display order.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/frame_counter.h"
#include "platform/headless/headless_picture.h"
#include "test_support/video_decoder.h"

namespace {

TEST(FrameCounter, BlocksAreEvenFitTheirTwoRowsAndStopAt32) {
    struct Case {
        uint32_t width, height, size;
    };
    // The expected values match width divided by 32, rounded down to an even number and capped at
    // 32, with 0 when no even block fits or two rows of it exceed the height: 640 gives 20, 100
    // gives 2, 1920 stops at 32 and a height of 3 gives 0.
    const Case cases[] = {
        {1920, 1080, 32}, {640, 360, 20}, {320, 200, 10}, {100, 100, 2},
        {64, 1000, 2},    {63, 63, 0},    {1000, 3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::frame_counter_block_size(c.width, c.height), c.size)
            << c.width << "x" << c.height;
    }
}

TEST(FrameCounter, ReadsBackWhatWasStampedAndRefusesADamagedStamp) {
    // Odd width and height check that stamping and reading do not depend on even sizes.
    Platform::PixelBuffer picture(330, 201);  // odd sizes
    // Includes all-zero, top-bit-only and all-ones counters so every bit is tried both ways.
    for (uint32_t counter : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 123456789u}) {
        Platform::draw_headless_picture(picture, counter, nullptr);
        uint32_t read = 0;
        ASSERT_TRUE(Platform::read_frame_counter(picture.plane(0), picture.bytes_per_row(0), 330, 201, read));
        EXPECT_EQ(read, counter);
    }
    for (uint32_t y = 10; y < 20; ++y) {  // paints the complement row white
        std::memset(picture.plane(0) + y * picture.bytes_per_row(0), 235, 320);
    }
    uint32_t read = 0;
    EXPECT_FALSE(Platform::read_frame_counter(picture.plane(0), picture.bytes_per_row(0), 330, 201, read));
    // 60x60 is smaller than 63x63, which already gets block size 0, so there is no stamp to read.
    EXPECT_FALSE(Platform::read_frame_counter(picture.plane(0), 0, 60, 60, read));
}

// Encodes simulated screen pictures with the codec at a low bit rate, the
// way a real-time encoder would (no reordering), and gives the stream in
// start-code form, one packet per frame.
std::vector<std::vector<uint8_t>> encode_pictures(const char* encoder, uint32_t width, uint32_t height,
                                                  int frames, int64_t bit_rate) {
    // Keeps encoder logging to errors so the test output stays readable.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    EXPECT_NE(codec, nullptr) << encoder;
    std::vector<std::vector<uint8_t>> packets;
    if (codec == nullptr) {
        return packets;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = int(width);
    context->height = int(height);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    context->bit_rate = bit_rate;
    context->gop_size = 30;
    // Without B-frames, packets come out in picture order, so decoded pictures can be matched to
    // counters by index; the 20 frames also fit within one 30-frame group.
    context->max_b_frames = 0;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    if (std::string(encoder) == "libx265") {
        av_opt_set(context->priv_data, "x265-params", "log-level=error", 0);
    }
    EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = int(width);
    frame->height = int(height);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    Platform::PixelBuffer picture(width, height);
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < frames; ++i) {
        Platform::draw_headless_picture(picture, uint32_t(1000 + i), nullptr);
        av_frame_make_writable(frame);
        // Rows are copied one at a time because the frame's line size and the buffer's bytes per
        // row may differ.
        for (uint32_t y = 0; y < height; ++y) {
            std::memcpy(frame->data[0] + y * frame->linesize[0],
                        picture.plane(0) + y * picture.bytes_per_row(0), width);
        }
        // Plane 1 holds interleaved chroma pairs at half size; the first of each pair goes to
        // frame plane 1 and the second to plane 2.
        for (uint32_t y = 0; y < height / 2; ++y) {
            const uint8_t* pairs = picture.plane(1) + y * picture.bytes_per_row(1);
            for (uint32_t x = 0; x < width / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = pairs[2 * x];
                frame->data[2][y * frame->linesize[2] + x] = pairs[2 * x + 1];
            }
        }
        frame->pts = i;
        avcodec_send_frame(context, frame);
        drain();
    }
    // A null frame flushes the encoder, so the packets it held back are drained too.
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return packets;
}

TEST(FrameCounter, SurvivesLossyH264AndHevcAtALowBitRate) {
    struct Case {
        const char* encoder;
        bool h265;
        uint32_t width, height;
        int64_t bit_rate;
    };
    const Case cases[] = {
        {"libx264", false, 1280, 720, 300000},
        {"libx265", true, 1280, 720, 300000},
        {"libx264", false, 320, 200, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.width));
        const int frames = 20;
        const std::vector<std::vector<uint8_t>> packets =
            encode_pictures(c.encoder, c.width, c.height, frames, c.bit_rate);
        VideoDecoder decoder(c.h265);
        std::vector<decoded_picture_t> pictures;
        for (const std::vector<uint8_t>& packet : packets) {
            ASSERT_TRUE(decoder.decode(packet.data(), packet.size(), pictures));
        }
        ASSERT_TRUE(decoder.flush(pictures));
        ASSERT_EQ(pictures.size(), size_t(frames));
        for (size_t i = 0; i < pictures.size(); ++i) {
            uint32_t counter = 0;
            ASSERT_TRUE(Platform::read_frame_counter(pictures[i].luma.data(), pictures[i].bytes_per_row,
                                                     pictures[i].width, pictures[i].height, counter))
                << i;
            // Pictures were drawn with counter 1000 + i, so picture i must read back 1000 + i.
            EXPECT_EQ(counter, 1000 + i);
        }
    }
}

}  // namespace
