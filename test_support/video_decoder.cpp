/*
 * Wraps a libavcodec H.264 or HEVC decoder. Both decode and flush go through send, which feeds one
 * packet and then pulls every finished frame into a decoded_picture_t, with its luma rows and
 * colour tags. State owns the codec context, one reused packet and one reused frame. If the codec
 * fails to open, the context stays null and every later call returns false.
 */
#include "test_support/video_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct VideoDecoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Each free function nulls its pointer, so a context already freed in the constructor is
    // skipped here.
    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

VideoDecoder::VideoDecoder(bool h265) : state_(new State) {
    const AVCodec* codec = avcodec_find_decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    state_->context = avcodec_alloc_context3(codec);
    state_->context->thread_count = 1;
    state_->packet = av_packet_alloc();
    state_->frame = av_frame_alloc();
    if (avcodec_open2(state_->context, codec, nullptr) < 0) {
        avcodec_free_context(&state_->context);
    }
}

VideoDecoder::~VideoDecoder() = default;

bool VideoDecoder::decode(const uint8_t* data, size_t size, std::vector<decoded_picture_t>& pictures) {
    // Empty input is refused because a null packet would start draining.
    return size != 0 && send(data, size, pictures);
}

// A null packet starts draining. AVERROR_EOF from a repeated flush is accepted, so held frames are
// still collected.
bool VideoDecoder::flush(std::vector<decoded_picture_t>& pictures) { return send(nullptr, 0, pictures); }

bool VideoDecoder::send(const uint8_t* data, size_t size, std::vector<decoded_picture_t>& pictures) {
    if (state_->context == nullptr) {
        return false;
    }
    AVPacket* packet = nullptr;
    if (data != nullptr) {
        packet = state_->packet;
        if (av_new_packet(packet, int(size)) < 0) {
            return false;
        }
        std::memcpy(packet->data, data, size);
    }
    const int sent = avcodec_send_packet(state_->context, packet);
    if (packet != nullptr) {
        av_packet_unref(packet);
    }
    if (sent < 0 && sent != AVERROR_EOF) {
        return false;
    }
    while (avcodec_receive_frame(state_->context, state_->frame) == 0) {
        const AVFrame& frame = *state_->frame;
        decoded_picture_t picture;
        picture.width = uint32_t(frame.width);
        picture.height = uint32_t(frame.height);
        // Rows are packed width bytes apart, dropping the padding: width 1920 with linesize 1984
        // copies 1920 bytes per row.
        picture.bytes_per_row = size_t(frame.width);
        picture.color_primaries = int(frame.color_primaries);
        picture.color_transfer = int(frame.color_trc);
        picture.color_matrix = int(frame.colorspace);
        picture.profile = state_->context->profile;
        picture.luma.resize(picture.bytes_per_row * picture.height);
        for (int y = 0; y < frame.height; ++y) {
            std::memcpy(&picture.luma[size_t(y) * picture.bytes_per_row],
                        frame.data[0] + y * frame.linesize[0], picture.bytes_per_row);
        }
        pictures.push_back(std::move(picture));
        // Unreferenced before the next receive, so the reused frame keeps no buffer of this
        // picture.
        av_frame_unref(state_->frame);
    }
    return true;
}
