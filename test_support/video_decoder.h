#ifndef TEST_SUPPORT_VIDEO_DECODER_H
#define TEST_SUPPORT_VIDEO_DECODER_H

// Decodes H.264 or HEVC in start-code form with libavcodec, as a controller
// would, so tests can look at the pictures that were encoded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The luma plane of one decoded picture.
struct decoded_picture_t {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t bytes_per_row = 0;
    std::vector<uint8_t> luma;
    // What the stream says of its colours, as libavcodec numbers them (1 is
    // BT.709 for each, 2 unspecified), and its profile.
    int color_primaries = 0;
    int color_transfer = 0;
    int color_matrix = 0;
    int profile = 0;
};

class VideoDecoder {
public:
    explicit VideoDecoder(bool h265);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Feeds one packet: parameter sets, one frame, or both; appends the
    // pictures that come out. False when the decoder refuses the bytes.
    bool decode(const uint8_t* data, size_t size, std::vector<decoded_picture_t>& pictures);
    // Drains what the decoder still holds.
    bool flush(std::vector<decoded_picture_t>& pictures);

private:
    bool send(const uint8_t* data, size_t size, std::vector<decoded_picture_t>& pictures);

    struct State;
    std::unique_ptr<State> state_;
};

#endif
