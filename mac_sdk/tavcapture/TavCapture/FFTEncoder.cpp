#include "TavCapture/FFTEncoder.h"

#include <cstdio>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "TavCapture/EncoderDelegate.h"

namespace {

const int32_t DEFAULT_WIDTH = 1920;
const int32_t DEFAULT_HEIGHT = 1080;
const int32_t DEFAULT_BITRATE = 1000;
const int32_t DEFAULT_FRAMERATE = 60;

// 4:2:0 pictures need an even size: an odd one loses its last column or row.
int even(int32_t length) { return int(length) & ~1; }

}  // namespace

FFTEncoder::FFTEncoder(const EncoderRoles& roles)
    : _systemLog(roles.system_log),
      pFrame(nullptr),
      pkt(nullptr),
      avctx(nullptr),
      _ecoder(nullptr),
      framecnt(0),
      _isDestroy(false),
      _width(DEFAULT_WIDTH),
      _height(DEFAULT_HEIGHT),
      _bitrate(DEFAULT_BITRATE),
      _framerate(DEFAULT_FRAMERATE),
      _yuv444(false),
      _h256(false),
      _useHardwareDecoder(false),
      _delegate(nullptr),
      _queue(roles.make_serial_queue("FFTEncoder", Platform::queue_priority_t::user_interactive)) {}

FFTEncoder::~FFTEncoder() {
    _systemLog->log("FFTEncoder dealloc");
    // The queued tear-down may no longer run: free the codec here.
    syncDestroy();
    _queue.reset();
}

bool FFTEncoder::isKeyFrame(int packetFlags) { return (packetFlags & AV_PKT_FLAG_KEY) != 0; }

void FFTEncoder::queue(std::function<void(FFTEncoder&)> work) {
    std::weak_ptr<FFTEncoder> weak = weak_from_this();
    _queue->post([weak, work] {
        if (std::shared_ptr<FFTEncoder> self = weak.lock()) {
            work(*self);
        }
    });
}

void FFTEncoder::configEcoder(int32_t width, int32_t height, int32_t bitrate, int32_t framerate, bool yuv444,
                              bool h265) {
    _width = width;
    _height = height;
    _bitrate = bitrate;
    _framerate = framerate;
    _yuv444 = yuv444;
    _h256 = h265;
    queue([](FFTEncoder& self) { self.configAvctx(); });
}

void FFTEncoder::configVideoSettings(int32_t bitrate, int32_t framerate) {
    _bitrate = bitrate;
    _framerate = framerate;
    queue([](FFTEncoder& self) { self.configAvctx(); });
}

void FFTEncoder::createEncoder() {
    _useHardwareDecoder = false;
    queue([](FFTEncoder& self) { self._open(); });
}

void FFTEncoder::encode(std::shared_ptr<Platform::SampleBuffer> sampleBuffer) {
    if (_isDestroy || !sampleBuffer) {
        return;
    }
    // The copy shares the picture, which the capturer no longer writes.
    auto copy = std::make_shared<const Platform::SampleBuffer>(*sampleBuffer);
    queue([copy](FFTEncoder& self) { self._encoderToH264(*copy); });
}

void FFTEncoder::destroy() {
    _isDestroy = true;
    _queue->cancel_pending();
    queue([](FFTEncoder& self) { self._destroy(); });
}

void FFTEncoder::syncDestroy() {
    _isDestroy = true;
    _queue->cancel_pending();
    if (_queue->is_current()) {
        _destroy();
        return;
    }
    // Run on the queue, after the delivery in progress; waited for, so
    // `this` outlives it.
    _queue->post([this] { _destroy(); });
    _queue->wait_until_finished();
}

void FFTEncoder::_open() {
    if (avctx != nullptr) {
        return;
    }
    const bool h265 = _h256;
    _ecoder = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
    if (_ecoder == nullptr) {
        _ecoder = avcodec_find_encoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    }
    avctx = _ecoder != nullptr ? avcodec_alloc_context3(_ecoder) : nullptr;
    if (avctx == nullptr) {
        _systemLog->write("Could not allocate video codec context");
        return;
    }
    avctx->codec_type = AVMEDIA_TYPE_VIDEO;
    avctx->codec_id = _ecoder->id;
    avctx->pix_fmt = _yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    avctx->codec_tag = 0;
    avctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avctx->color_primaries = AVCOL_PRI_BT709;
    avctx->color_trc = AVCOL_TRC_BT709;
    avctx->chroma_sample_location = AVCHROMA_LOC_LEFT;
    avctx->qmin = 10;
    avctx->qmax = 51;
    avctx->thread_count = 2;
    avctx->gop_size = 0;
    avctx->max_b_frames = 0;
    avctx->delay = 0;
    avctx->rc_buffer_size = 0;
    openCodec();
    if (avctx == nullptr) {
        return;
    }
    if (pFrame == nullptr) {
        pFrame = av_frame_alloc();
    }
    if (pkt == nullptr) {
        pkt = av_packet_alloc();
    }
    _isDestroy = false;
    _systemLog->log("FFTEncoder open %s", _ecoder->name);
}

void FFTEncoder::openCodec() {
    const int32_t framerate = _framerate > 0 ? int32_t(_framerate) : DEFAULT_FRAMERATE;
    avctx->width = even(_width);
    avctx->height = even(_height);
    avctx->time_base = AVRational{1, framerate};
    avctx->framerate = AVRational{framerate, 1};
    avctx->bit_rate = int64_t(_bitrate) * 1000;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "superfast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    // No "crf": constant quality would leave the controller's bit rate unused.
    if (avctx->codec_id == AV_CODEC_ID_HEVC) {
        // libx265 puts its version and options, two kilobytes of text, into
        // every key frame, which every frame is here: at low rates that alone
        // would take more than the rate. And libx265 3.5 never frees the SAO
        // buffers of an encoder whose last frame had SAO off, as this preset
        // has it: on, with its quicker search.
        av_dict_set(&options, "x265-params", "info=0:sao=1:limit-sao=1", 0);
    }
    _systemLog->write("avcodec_open2");
    const int opened = avcodec_open2(avctx, _ecoder, &options);
    av_dict_free(&options);
    if (opened < 0) {
        _systemLog->write("Could not open ecodec");
        // A context that failed to open takes no frames: a later open starts afresh.
        avcodec_free_context(&avctx);
    }
}

void FFTEncoder::configAvctx() {
    if (avctx == nullptr) {
        return;
    }
    // What the encoder still holds comes out before it is replaced; a fresh
    // context takes every setting, codec and 4:4:4 included.
    if (avcodec_send_frame(avctx, nullptr) == 0) {
        receivePackets();
    }
    avcodec_free_context(&avctx);
    _open();
}

void FFTEncoder::_encoderToH264(const Platform::SampleBuffer& sampleBuffer) {
    if (avctx == nullptr || !sampleBuffer.image) {
        return;
    }
    const Platform::PixelBuffer& image = *sampleBuffer.image;
    if (even(int32_t(image.width())) != avctx->width || even(int32_t(image.height())) != avctx->height) {
        // The frame decides the size: encoding it at another would read past its planes.
        _width = int32_t(image.width());
        _height = int32_t(image.height());
        configAvctx();
        if (avctx == nullptr) {
            return;
        }
    }
    if (_yuv444) {
        imageBufferToYuv444(image);
    } else {
        imageBufferToYuv420(image);
    }
    const int ret = avcodec_send_frame(avctx, pFrame);
    if (ret != 0) {
        std::printf("Failed to encode! ret =%d \n", ret);
        return;
    }
    receivePackets();
}

void FFTEncoder::receivePackets() {
    while (avcodec_receive_packet(avctx, pkt) == 0) {
        ++framecnt;
        if (EncoderDelegate* receiver = _delegate) {
            receiver->didEncoder(this, pkt->data, pkt->size, isKeyFrame(pkt->flags), false);
        }
        av_packet_unref(pkt);
    }
}

void FFTEncoder::imageBufferToYuv420(const Platform::PixelBuffer& image) {
    const int w = avctx->width;
    const int h = avctx->height;
    _picture.assign(size_t(w) * size_t(h) * 3 / 2, 0);
    uint8_t* y = _picture.data();
    uint8_t* u = y + size_t(w) * size_t(h);
    uint8_t* v = u + size_t(w) * size_t(h) / 4;
    libyuv::NV12ToI420(image.plane(0), int(image.bytes_per_row(0)), image.plane(1),
                       int(image.bytes_per_row(1)), y, w, u, w / 2, v, w / 2, w, h);
    fillFrame(AV_PIX_FMT_YUV420P, w, h);
}

void FFTEncoder::imageBufferToYuv444(const Platform::PixelBuffer& image) {
    const int w = avctx->width;
    const int h = avctx->height;
    const size_t plane = size_t(w) * size_t(h);
    // Through 4:2:0 planes, whose chroma is then spread to every pixel.
    _chroma.assign(plane / 2, 0);
    uint8_t* u420 = _chroma.data();
    uint8_t* v420 = u420 + plane / 4;
    _picture.assign(plane * 3, 0);
    uint8_t* y = _picture.data();
    libyuv::NV12ToI420(image.plane(0), int(image.bytes_per_row(0)), image.plane(1),
                       int(image.bytes_per_row(1)), y, w, u420, w / 2, v420, w / 2, w, h);
    libyuv::I420ToI444(y, w, u420, w / 2, v420, w / 2, y, w, y + plane, w, y + 2 * plane, w, w, h);
    fillFrame(AV_PIX_FMT_YUV444P, w, h);
}

void FFTEncoder::fillFrame(int format, int width, int height) {
    pFrame->format = format;
    pFrame->width = width;
    pFrame->height = height;
    pFrame->pts = framecnt;
    av_image_fill_arrays(pFrame->data, pFrame->linesize, _picture.data(), AVPixelFormat(format), width,
                         height, 1);
}

void FFTEncoder::_destroy() {
    // Frees a hardware device context with it.
    avcodec_free_context(&avctx);
    av_frame_free(&pFrame);
    av_packet_free(&pkt);
}
