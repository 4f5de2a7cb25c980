/*
 * Encodes bi-planar 4:2:0 pixel buffers to H.264 or HEVC with libx264 or libx265 through
 * libavcodec, and hands each packet to the output as a sample of length-prefixed NAL units.
 * Callers set properties under a mutex and post work to a serial queue. Each posted task carries
 * the snapshot of the properties current when it was handed in, and the queue reopens or retunes
 * the encoder only when that snapshot is not the one it last applied. All encoder state lives in a
 * shared State that queued tasks keep alive, and its atomic invalid flag stops work and output
 * once invalidate runs. Parameter sets are taken out of the stream and kept in a format
 * description that samples share until a set changes.
 */
#include "platform/codec/avcodec_compression_session.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <libyuv/convert.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/codec/annexb.h"
#include "platform/src/memory_trimmer.h"
#include "thread/mutex.h"

namespace Platform {

namespace {

// Without an expected frame rate the encoder paces its rate control for this
// one, and puts a key frame at least every two seconds of it.
const int DEFAULT_FRAME_RATE = 30;
// A larger expected rate is taken as this one, e.g. 5000 becomes 1000, which keeps fps() and the
// time base 1/fps within int.
const int MAX_FRAME_RATE = 1000;
const int MAX_THREADS = 8;
// Slices of fewer rows cost more in waking their threads than they save.
const int ROWS_PER_SLICE = 270;
// Caps every rate in bits so that turning a byte limit into bits, times 8, cannot overflow
// int64_t.
const int64_t MAX_BITS = INT64_MAX / 16;

// What the properties ask of the encoder.
struct settings_t {
    bool real_time = false;
    bool speed_over_quality = false;
    // These defaults hold for a session whose properties were never set: B-frames and open GOPs
    // are allowed.
    bool frame_reordering = true;
    bool open_gop = true;
    bool low_latency_rate_control = false;
    bool profile_level = false;
    color_standard_t primaries = color_standard_t::unspecified;
    color_standard_t transfer = color_standard_t::unspecified;
    color_standard_t matrix = color_standard_t::unspecified;
    // 0 leaves the rate unset; apply_rate clamps negative values to 0.
    int64_t average_bit_rate = 0;
    // A flat list of pairs, bytes then seconds; an odd last entry is ignored.
    std::vector<int64_t> data_rate_limits;
    int64_t frame_rate = 0;
    int64_t key_frame_interval = 0;

    // Example: frame_rate 0 gives 30, 24 gives 24, and 5000 gives 1000.
    int fps() const {
        return frame_rate > 0 ? int(std::min<int64_t>(frame_rate, MAX_FRAME_RATE)) : DEFAULT_FRAME_RATE;
    }
    int gop() const {
        // Example: with neither an interval nor a rate this is 2 * 30 = 60 frames, so
        // gop_seconds() is 2.0.
        return key_frame_interval > 0 ? int(std::min<int64_t>(key_frame_interval, INT_MAX)) : 2 * fps();
    }
    // The key-frame interval as a time at the expected rate.
    double gop_seconds() const { return double(gop()) / double(fps()); }

    // Equal but for the rate, which an open H.264 encoder takes in flight.
    bool same_but_rate(const settings_t& other) const {
        // average_bit_rate, data_rate_limits and low_latency_rate_control are left out because
        // only apply_rate reads them.
        return std::tie(real_time, speed_over_quality, frame_reordering, open_gop, profile_level, primaries,
                        transfer, matrix, frame_rate, key_frame_interval) ==
               std::tie(other.real_time, other.speed_over_quality, other.frame_reordering, other.open_gop,
                        other.profile_level, other.primaries, other.transfer, other.matrix, other.frame_rate,
                        other.key_frame_interval);
    }
};

// The processors this process may run on.
int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed affinity query counts as one processor; e.g. 12 usable processors give 8, the
    // MAX_THREADS cap.
    const int count = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max(1, std::min(count, MAX_THREADS));
}

const char* encoder_name(video_codec_t codec) { return codec == video_codec_t::hevc ? "libx265" : "libx264"; }

void quiet_libraries() {
    // av_log_set_level is process-wide, so one call serves every session.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The maximum rate and its buffer: the tightest data-rate limit, else with
// low-latency rate control the average rate over one second; none without either.
void apply_rate(AVCodecContext& context, const settings_t& settings) {
    // A negative rate becomes 0, which leaves the rate unset.
    context.bit_rate = std::max<int64_t>(0, std::min(settings.average_bit_rate, MAX_BITS));
    int64_t max_rate = 0;
    int64_t buffer = 0;
    // Example: limits {1000000, 1, 1500000, 2} first give 8,000,000 bit/s with an 8,000,000-bit
    // buffer. The second pair gives 6,000,000 bit/s with a 12,000,000-bit buffer, and wins as the
    // tighter rate.
    for (size_t i = 0; i + 1 < settings.data_rate_limits.size(); i += 2) {
        const int64_t bytes = std::min(settings.data_rate_limits[i], MAX_BITS / 8);
        const int64_t seconds = settings.data_rate_limits[i + 1];
        if (bytes > 0 && seconds > 0 && (max_rate == 0 || bytes * 8 / seconds < max_rate)) {
            // The floor of 1 keeps a tiny limit, such as 1 byte per 10 seconds (8 / 10 = 0), from
            // reading as no limit.
            max_rate = std::max<int64_t>(1, bytes * 8 / seconds);
            buffer = bytes * 8;
        }
    }
    // With low-latency rate control the buffer holds one second at the average rate; e.g.
    // 2,000,000 bit/s gives a 2,000,000-bit buffer.
    if (max_rate == 0 && settings.low_latency_rate_control && context.bit_rate > 0) {
        max_rate = buffer = context.bit_rate;
    }
    context.rc_max_rate = max_rate;
    // rc_buffer_size is an int, so a larger buffer is clamped.
    context.rc_buffer_size = int(std::min<int64_t>(buffer, INT_MAX));
}

void apply_colors(AVCodecContext& context, const settings_t& settings) {
    const auto bt709 = [](color_standard_t standard) { return standard == color_standard_t::itu_r_709_2; };
    // The range is always limited (video) range. Only BT.709 is signalled, and any other standard
    // stays unspecified.
    context.color_range = AVCOL_RANGE_MPEG;
    context.color_primaries = bt709(settings.primaries) ? AVCOL_PRI_BT709 : AVCOL_PRI_UNSPECIFIED;
    context.color_trc = bt709(settings.transfer) ? AVCOL_TRC_BT709 : AVCOL_TRC_UNSPECIFIED;
    context.colorspace = bt709(settings.matrix) ? AVCOL_SPC_BT709 : AVCOL_SPC_UNSPECIFIED;
}

// The libx265 settings that libavcodec has no field for.
std::string x265_params(const settings_t& settings, int threads) {
    // SAO stays on for every frame whatever the preset, with its quicker
    // search: libx265 3.5 never frees the SAO buffers of an encoder whose last
    // frame had SAO off (the fastest presets turn it off), some 200 KB per
    // 1080p encoder.
    std::string params =
        "log-level=error:repeat-headers=1:sao=1:limit-sao=1:keyint=" + std::to_string(settings.gop());
    params += settings.open_gop ? ":open-gop=1" : ":open-gop=0";
    if (!settings.frame_reordering) {
        params += ":bframes=0";
    }
    // Rows of one frame in parallel add no delay; frames in parallel would.
    params += ":pools=" + std::to_string(threads);
    if (settings.real_time) {
        params += ":frame-threads=1";
    }
    return params;
}

// Names the variant alternative each key must carry. Keys not listed, including those set_property
// ignores, must carry a bool.
bool is_type(const property_value_t& value, compression_property_t key) {
    switch (key) {
        case compression_property_t::profile_level:
            return std::holds_alternative<profile_level_t>(value);
        case compression_property_t::color_primaries:
        case compression_property_t::transfer_function:
        case compression_property_t::ycbcr_matrix:
            return std::holds_alternative<color_standard_t>(value);
        case compression_property_t::data_rate_limits:
            return std::holds_alternative<std::vector<int64_t>>(value);
        case compression_property_t::average_bit_rate:
        case compression_property_t::expected_frame_rate:
        case compression_property_t::max_key_frame_interval:
            return std::holds_alternative<int64_t>(value);
        default:
            return std::holds_alternative<bool>(value);
    }
}

// Writes the four-byte big-endian length that precedes each NAL unit in a sample; e.g. 300 becomes
// 00 00 01 2C.
void put_length(std::vector<uint8_t>& out, size_t length) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(length >> shift));
    }
}

}  // namespace

// Holds everything a queued task touches. It is shared by pointer so that tasks already posted
// keep it alive after the session is gone.
struct AvcodecCompressionSession::State {
    State(int32_t width, int32_t height, video_codec_t codec, CompressionOutputBase* output,
          std::shared_ptr<MemoryTrimmer> trimmer)
        : width(width), height(height), codec(codec), output(output), trimmer(std::move(trimmer)) {}
    // Closing here also tells the trimmer when an encoder was still open.
    ~State() { close(); }

    // The properties as they are now, for the work handed in now.
    std::shared_ptr<const settings_t> current_settings();
    // Opens the encoder, or brings it up to date with the properties.
    int32_t ensure_open(const std::shared_ptr<const settings_t>& wanted);
    int32_t open(const settings_t& wanted);
    void close();
    void encode(const std::shared_ptr<const settings_t>& wanted,
                const std::shared_ptr<const PixelBuffer>& image, media_time_t presentation_time);
    // Frames that come further apart than expected (a still screen is not
    // captured) still get a key frame once a key-frame interval has passed.
    bool key_frame_due(const settings_t& wanted, media_time_t presentation_time) const;
    bool fill_frame(const std::shared_ptr<const PixelBuffer>& image, AVFrame*& frame);
    void deliver(const AVPacket& packet);
    media_time_t presentation_time_of(int64_t pts);

    const int32_t width;
    const int32_t height;
    const video_codec_t codec;
    CompressionOutputBase* const output;
    // Told when an encoder opens and when it closes.
    const std::shared_ptr<MemoryTrimmer> trimmer;
    // Set from any thread by invalidate, and checked before each output so that nothing is
    // delivered after it.
    std::atomic<bool> invalid{false};

    // Guards settings and snapshot; nothing is called while it is held.
    Pivrel::Mutex mutex;
    settings_t settings GUARDED_BY(mutex);
    // A copy of settings, made again after each change.
    std::shared_ptr<const settings_t> snapshot GUARDED_BY(mutex);

    // Used on the session's queue only.
    AVCodecContext* context = nullptr;
    // Used for HEVC only: the reused planar picture that NV12 input is converted into.
    AVFrame* converted = nullptr;
    AVPacket* packet = nullptr;
    // The trimmer was told of the open encoder.
    bool counted_open = false;
    // The snapshot the open encoder was built or last retuned with; it is compared by pointer, not
    // by value.
    std::shared_ptr<const settings_t> applied;
    // A frame counter used as pts in units of 1/fps; times maps each pts back to its capture time.
    int64_t next_pts = 0;
    std::deque<std::pair<int64_t, media_time_t>> times;
    // When the last key frame was captured.
    media_time_t last_key = media_time_t::invalid();
    // The description last handed out; samples share it until a parameter set changes.
    std::shared_ptr<const video_format_description_t> format;
};

std::shared_ptr<const settings_t> AvcodecCompressionSession::State::current_settings() {
    Pivrel::MutexLock lock(mutex);
    // set_property clears snapshot. The first call after a change therefore makes a new pointer
    // that ensure_open sees as different, and until the next change every task gets the same
    // pointer.
    if (!snapshot) {
        snapshot = std::make_shared<const settings_t>(settings);
    }
    return snapshot;
}

int32_t AvcodecCompressionSession::State::ensure_open(const std::shared_ptr<const settings_t>& wanted) {
    if (context != nullptr && wanted == applied) {
        return COMPRESSION_OK;
    }
    // When only the rate fields differ, H.264 keeps its encoder, and its frame counter and
    // key-frame timing carry on.
    if (context != nullptr && codec == video_codec_t::h264 && wanted->same_but_rate(*applied)) {
        // libx264 picks up the new rate with the next frame.
        apply_rate(*context, *wanted);
        applied = wanted;
        return COMPRESSION_OK;
    }
    // Any other change closes and reopens the encoder. On failure applied keeps its old pointer
    // and context stays null, so the next task tries to open again.
    close();
    const int32_t status = open(*wanted);
    if (status == COMPRESSION_OK) {
        applied = wanted;
    }
    return status;
}

int32_t AvcodecCompressionSession::State::open(const settings_t& wanted) {
    quiet_libraries();
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name(codec));
    if (encoder == nullptr) {
        return COMPRESSION_ENCODER_NOT_FOUND;
    }
    context = avcodec_alloc_context3(encoder);
    packet = av_packet_alloc();
    // Either allocation may fail. close frees whichever one succeeded, because the free calls take
    // null.
    if (context == nullptr || packet == nullptr) {
        close();
        return COMPRESSION_ENCODER_FAILED;
    }
    const int threads = usable_processors();
    // 4:2:0 chroma needs even sides, so an odd side drops its last row or column; e.g. 1921 x 1081
    // encodes as 1920 x 1080.
    context->width = width & ~1;
    context->height = height & ~1;
    // libx265 gets planar input that fill_frame converts; libx264 reads the NV12 buffers as they
    // are.
    context->pix_fmt = codec == video_codec_t::hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // pts count frames at the expected rate rather than capture times, which are kept in times
    // instead.
    context->time_base = AVRational{1, wanted.fps()};
    context->framerate = AVRational{wanted.fps(), 1};
    context->gop_size = wanted.gop();
    if (!wanted.frame_reordering) {
        context->max_b_frames = 0;
    }
    if (!wanted.open_gop) {
        context->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    }
    apply_rate(*context, wanted);
    apply_colors(*context, wanted);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", wanted.speed_over_quality ? "ultrafast" : "veryfast", 0);
    // A key frame asked for is one a new viewer can start at.
    av_dict_set(&options, "forced-idr", "1", 0);
    if (wanted.real_time) {
        av_dict_set(&options, "tune", "zerolatency", 0);
    }
    if (codec == video_codec_t::hevc) {
        av_dict_set(&options, "x265-params", x265_params(wanted, threads).c_str(), 0);
    } else {
        // Slices of one frame in parallel add no delay; frames in parallel would.
        context->thread_count =
            wanted.real_time ? std::max(1, std::min(threads, context->height / ROWS_PER_SLICE)) : threads;
        // Real-time slice threads depend on the rows: 1080 / 270 gives 4, capped by the processor
        // count, and under 270 rows gives 1.
        context->thread_type = wanted.real_time ? FF_THREAD_SLICE : FF_THREAD_FRAME;
        if (wanted.profile_level) {
            av_dict_set(&options, "profile", "high", 0);
        }
    }
    // avcodec_open2 removes the options it used from the dictionary; any that remain are freed
    // unused.
    const int opened = avcodec_open2(context, encoder, &options);
    av_dict_free(&options);
    if (opened < 0) {
        close();
        return COMPRESSION_ENCODER_FAILED;
    }
    // A fresh encoder numbers frames from 0 and has no key frame yet, so key_frame_due waits until
    // the encoder emits its first one.
    next_pts = 0;
    times.clear();
    last_key = media_time_t::invalid();
    if (trimmer) {
        trimmer->encoder_opened();
        // counted_open pairs this open with exactly one encoder_closed call in close.
        counted_open = true;
    }
    return COMPRESSION_OK;
}

void AvcodecCompressionSession::State::close() {
    avcodec_free_context(&context);
    av_frame_free(&converted);
    av_packet_free(&packet);
    if (counted_open) {
        counted_open = false;
        trimmer->encoder_closed();
    }
}

bool AvcodecCompressionSession::State::fill_frame(const std::shared_ptr<const PixelBuffer>& image,
                                                  AVFrame*& frame) {
    if (codec == video_codec_t::hevc) {
        // libx265 takes planar pictures only.
        if (converted == nullptr) {
            // Allocated once at the encoder's size and reused for every frame; close frees it.
            converted = av_frame_alloc();
            converted->format = context->pix_fmt;
            converted->width = context->width;
            converted->height = context->height;
            if (av_frame_get_buffer(converted, 0) < 0) {
                av_frame_free(&converted);
                return false;
            }
        }
        // The clone handed to the encoder shares these buffers. If the encoder still holds an
        // earlier clone, this gives converted fresh buffers instead of overwriting that frame.
        if (av_frame_make_writable(converted) < 0) {
            return false;
        }
        libyuv::NV12ToI420(image->plane(0), int(image->bytes_per_row(0)), image->plane(1),
                           int(image->bytes_per_row(1)), converted->data[0], converted->linesize[0],
                           converted->data[1], converted->linesize[1], converted->data[2],
                           converted->linesize[2], context->width, context->height);
        // A new reference to the same buffers. encode frees it after sending, while converted
        // stays for the next frame.
        frame = av_frame_clone(converted);
        return frame != nullptr;
    }
    // libx264 reads the picture where it is; the frame keeps it until then.
    frame = av_frame_alloc();
    if (frame == nullptr) {
        return false;
    }
    // A heap copy of the shared_ptr travels as the buffer's opaque pointer, and the free callback
    // deletes it. This keeps the pixel buffer alive for as long as libavcodec holds the frame.
    auto* holder = new std::shared_ptr<const PixelBuffer>(image);
    // The buffer spans from the start of plane 0 to the end of plane 1.
    const size_t size =
        size_t(image->plane(1) - image->plane(0)) + image->bytes_per_row(1) * image->plane_height(1);
    frame->buf[0] = av_buffer_create(
        const_cast<uint8_t*>(image->plane(0)), size,
        [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const PixelBuffer>*>(opaque); },
        holder, AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) {
        // The free callback never runs for a buffer that was not created, so the copy is deleted
        // here.
        delete holder;
        av_frame_free(&frame);
        return false;
    }
    frame->format = context->pix_fmt;
    frame->width = context->width;
    frame->height = context->height;
    // NV12 has two planes: luma, and interleaved chroma.
    for (int plane = 0; plane < 2; ++plane) {
        frame->data[plane] = const_cast<uint8_t*>(image->plane(size_t(plane)));
        frame->linesize[plane] = int(image->bytes_per_row(size_t(plane)));
    }
    return true;
}

void AvcodecCompressionSession::State::encode(const std::shared_ptr<const settings_t>& wanted,
                                              const std::shared_ptr<const PixelBuffer>& image,
                                              media_time_t presentation_time) {
    if (invalid) {
        return;
    }
    int32_t status = ensure_open(wanted);
    AVFrame* frame = nullptr;
    if (status == COMPRESSION_OK && !fill_frame(image, frame)) {
        status = COMPRESSION_ENCODER_FAILED;
    }
    if (status == COMPRESSION_OK) {
        if (key_frame_due(*wanted, presentation_time)) {
            frame->pict_type = AV_PICTURE_TYPE_I;
        }
        // Each frame's pts and capture time are queued together so that deliver can recover a
        // packet's capture time.
        frame->pts = next_pts++;
        times.emplace_back(frame->pts, presentation_time);
        const int sent = avcodec_send_frame(context, frame);
        // avcodec_send_frame took its own reference, so this frees only the local frame.
        av_frame_free(&frame);
        status = sent < 0 ? COMPRESSION_ENCODER_FAILED : COMPRESSION_OK;
    }
    if (status != COMPRESSION_OK) {
        // A failure is reported through the output with no sample. After a failed open the next
        // frame tries to open again.
        if (!invalid) {
            output->compression_did_output(status, nullptr);
        }
        return;
    }
    // Drains every packet ready now; packets the encoder holds back come out after later frames.
    while (!invalid && avcodec_receive_packet(context, packet) == 0) {
        deliver(*packet);
        av_packet_unref(packet);
    }
}

bool AvcodecCompressionSession::State::key_frame_due(const settings_t& wanted,
                                                     media_time_t presentation_time) const {
    return last_key.valid() && presentation_time.valid() &&
           presentation_time.seconds() - last_key.seconds() >= wanted.gop_seconds();
}

media_time_t AvcodecCompressionSession::State::presentation_time_of(int64_t pts) {
    // Drops entries below pts, then returns the capture time queued with pts, or invalid when none
    // matches. E.g. with 3, 4 and 5 queued, pts 4 drops 3 and returns the time queued with 4.
    while (!times.empty() && times.front().first < pts) {
        times.pop_front();
    }
    return !times.empty() && times.front().first == pts ? times.front().second : media_time_t::invalid();
}

void AvcodecCompressionSession::State::deliver(const AVPacket& encoded) {
    EncodedSample sample;
    std::vector<std::vector<uint8_t>> sets =
        format ? format->parameter_sets : std::vector<std::vector<uint8_t>>(parameter_set_count(codec));
    bool sets_changed = !format;
    // A parameter set replaces its slot only when its bytes differ. Every other unit is copied
    // into the sample behind its length, so start codes become length prefixes.
    for (const nal_unit_t& unit : split_annexb(encoded.data, size_t(encoded.size))) {
        const int slot = parameter_set_slot(codec, unit);
        if (slot < 0) {
            put_length(sample.data, unit.size);
            sample.data.insert(sample.data.end(), unit.data, unit.data + unit.size);
        } else if (!std::equal(unit.data, unit.data + unit.size, sets[size_t(slot)].begin(),
                               sets[size_t(slot)].end())) {
            sets[size_t(slot)].assign(unit.data, unit.data + unit.size);
            sets_changed = true;
        }
    }
    if (sets_changed) {
        // A new description is made only when a set changed, so successive samples share one
        // pointer until the encoder emits different headers.
        format = std::make_shared<const video_format_description_t>(
            video_format_description_t{codec, context->width, context->height, std::move(sets)});
    }
    // A packet made only of parameter sets yields no sample.
    if (sample.data.empty()) {
        return;
    }
    sample.format = format;
    sample.presentation_time = presentation_time_of(encoded.pts);
    sample_attachments_t attachments;
    attachments.not_sync = (encoded.flags & AV_PKT_FLAG_KEY) == 0;
    if (!attachments.not_sync) {
        // key_frame_due measures from this capture time.
        last_key = sample.presentation_time;
    }
    sample.attachments.push_back(attachments);
    if (!invalid) {
        output->compression_did_output(COMPRESSION_OK, &sample);
    }
}

AvcodecCompressionSession::AvcodecCompressionSession(int32_t width, int32_t height, video_codec_t codec,
                                                     CompressionOutputBase* output,
                                                     const serial_queue_maker_t& make_queue,
                                                     std::shared_ptr<MemoryTrimmer> trimmer)
    : state_(std::make_shared<State>(width, height, codec, output, std::move(trimmer))),
      queue_(make_queue("compression", queue_priority_t::user_interactive)) {}

AvcodecCompressionSession::~AvcodecCompressionSession() {
    // Invalidating first stops delivery and drops queued work before the queue goes away.
    invalidate();
    // Destroyed by its own output, the queue lets its thread finish the work in hand.
    queue_.reset();
}

bool AvcodecCompressionSession::encoder_available(video_codec_t codec) {
    return avcodec_find_encoder_by_name(encoder_name(codec)) != nullptr;
}

int32_t AvcodecCompressionSession::set_property(compression_property_t key, const property_value_t& value) {
    if (state_->invalid) {
        return COMPRESSION_INVALID_SESSION;
    }
    if (!is_type(value, key)) {
        return COMPRESSION_PARAMETER_ERROR;
    }
    Pivrel::MutexLock lock(state_->mutex);
    settings_t& settings = state_->settings;
    switch (key) {
        case compression_property_t::real_time:
            settings.real_time = std::get<bool>(value);
            break;
        case compression_property_t::prioritize_encoding_speed_over_quality:
            settings.speed_over_quality = std::get<bool>(value);
            break;
        case compression_property_t::allow_frame_reordering:
            settings.frame_reordering = std::get<bool>(value);
            break;
        case compression_property_t::allow_open_gop:
            settings.open_gop = std::get<bool>(value);
            break;
        case compression_property_t::enable_low_latency_rate_control:
            settings.low_latency_rate_control = std::get<bool>(value);
            break;
        // Only the value's type is checked. Any profile turns on the high profile for H.264 and
        // leaves HEVC without one.
        case compression_property_t::profile_level:
            // An H.264 profile means nothing to an HEVC encoder.
            settings.profile_level = state_->codec == video_codec_t::h264;
            break;
        case compression_property_t::color_primaries:
            settings.primaries = std::get<color_standard_t>(value);
            break;
        case compression_property_t::transfer_function:
            settings.transfer = std::get<color_standard_t>(value);
            break;
        case compression_property_t::ycbcr_matrix:
            settings.matrix = std::get<color_standard_t>(value);
            break;
        case compression_property_t::data_rate_limits:
            settings.data_rate_limits = std::get<std::vector<int64_t>>(value);
            break;
        case compression_property_t::average_bit_rate:
            settings.average_bit_rate = std::get<int64_t>(value);
            break;
        case compression_property_t::expected_frame_rate:
            settings.frame_rate = std::get<int64_t>(value);
            break;
        case compression_property_t::max_key_frame_interval:
            settings.key_frame_interval = std::get<int64_t>(value);
            break;
        // Returns before snapshot is cleared, so an ignored key does not reopen the encoder.
        default:
            // Hardware and pixel-buffer choices have no meaning here.
            return COMPRESSION_OK;
    }
    // Dropping the snapshot makes the next work handed in carry a new one, which the queue applies
    // before that work.
    state_->snapshot = nullptr;
    return COMPRESSION_OK;
}

int32_t AvcodecCompressionSession::prepare_to_encode_frames() {
    if (state_->invalid) {
        return COMPRESSION_INVALID_SESSION;
    }
    std::shared_ptr<State> state = state_;
    std::shared_ptr<const settings_t> wanted = state->current_settings();
    // The task holds State and the snapshot by value, so State stays alive while the task runs.
    queue_->post([state, wanted] {
        // invalid is checked again after opening, because invalidate may have run meanwhile and no
        // output goes out after it.
        if (!state->invalid && state->ensure_open(wanted) != COMPRESSION_OK && !state->invalid) {
            state->output->compression_did_output(COMPRESSION_ENCODER_FAILED, nullptr);
        }
    });
    return COMPRESSION_OK;
}

int32_t AvcodecCompressionSession::encode_frame(std::shared_ptr<const PixelBuffer> image,
                                                media_time_t presentation_time, media_time_t /*duration*/) {
    if (state_->invalid) {
        return COMPRESSION_INVALID_SESSION;
    }
    // Only bi-planar 4:2:0 at exactly the session's size is accepted; the duration is not used.
    if (!image || image->pixel_format() != PIXEL_FORMAT_420V || int64_t(image->width()) != state_->width ||
        int64_t(image->height()) != state_->height) {
        return COMPRESSION_PARAMETER_ERROR;
    }
    std::shared_ptr<State> state = state_;
    std::shared_ptr<const settings_t> wanted = state->current_settings();
    // Frames are encoded in the order posted, each with the properties current at its call.
    queue_->post(
        [state, wanted, image, presentation_time] { state->encode(wanted, image, presentation_time); });
    return COMPRESSION_OK;
}

void AvcodecCompressionSession::invalidate() {
    // The flag is set first so that a running task stops delivering. Queued tasks are then
    // dropped, and the call waits for the one in flight.
    state_->invalid = true;
    queue_->cancel_pending();
    queue_->wait_until_finished();
}

}  // namespace Platform
