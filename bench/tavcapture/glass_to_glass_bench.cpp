// Glass to glass on a real X server, as a user meets it: a private Xvfb at
// 1920x1080 where a window flips between black and white at random moments;
// the time from a flip to the moment a controller has decoded a picture
// showing the new colour, p50 and p90, for the capture host (the
// executable on the desktop backend, a raw-TCP controller asking for H.264
// at 60 frames a second and 20 Mbit/s) beside the ffmpeg pipeline a user
// would otherwise run (x11grab at 60 frames a second, libx264 ultrafast with
// zero latency at the same rate, NUT over TCP so each packet is decoded as
// soon as its last byte arrives), both decoded by the same libavcodec
// decoder. Also the frames per second each delivers while the window
// changes every frame, and the processor time each takes while the screen
// stays still. Once with every processor, once with the host and ffmpeg on
// two (taskset), the rest of the run on the others.
//
//   glass_to_glass_bench [FLIPS]      (default 60 flips per measurement)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/testing/desktop_peers.h"
#include "test_support/child_process.h"
#include "test_support/controller_steps.h"
#include "test_support/host_process.h"
#include "test_support/private_x_server.h"
#include "test_support/video_decoder.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The host's video request and the ffmpeg command both read these, so both pipelines are asked for
// the same size, rate and bitrate.
const int WIDTH = 1920, HEIGHT = 1080, FRAME_RATE = 60, BITRATE_KBPS = 20000;
// The flipping window, in the middle of the screen.
const int WINDOW_X = 640, WINDOW_Y = 360, WINDOW_WIDTH = 640, WINDOW_HEIGHT = 360;
// The pixel sampled in each decoded picture, the centre of the flipping window: 640 + 320 = 960,
// 360 + 180 = 540.
const uint32_t PROBE_X = WINDOW_X + WINDOW_WIDTH / 2, PROBE_Y = WINDOW_Y + WINDOW_HEIGHT / 2;

double ms_since(clock_type::time_point start, clock_type::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Nearest-rank percentile on a sorted copy; with 60 latencies, 0.9 picks index 54. An empty set
// yields 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

// The desktop a user looks at: a few still windows and the one that flips.
class Desktop {
public:
    // Eight still windows, 380x220, in two rows of four at x 100, 520, 940 and 1360; the top row
    // sits at y 80 to 300 and the bottom at 780 to 1000, clear of the flipping window's rows 360
    // to 720, and the bottom row takes the colours in reverse order.
    explicit Desktop(const std::string& name) {
        const unsigned long colours[] = {0x3060a0, 0xd0d0c0, 0x208040, 0x905030};
        for (int i = 0; i < 4; ++i) {
            still_.push_back(std::make_unique<Backdrop>(name, 100 + 420 * i, 80, 380, 220, colours[i]));
            still_.push_back(std::make_unique<Backdrop>(name, 100 + 420 * i, 780, 380, 220, colours[3 - i]));
        }
        // The flipping window starts black (colour 0).
        flipping_ = std::make_unique<Backdrop>(name, WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT, 0);
    }
    // Only the flipping window's result is required first; the && stops at the first window that
    // fails to open.
    bool open() const {
        return flipping_->open() &&
               std::all_of(still_.begin(), still_.end(), [](const auto& window) { return window->open(); });
    }

    // The flipping window takes the colour; the time the server has drawn it.
    clock_type::time_point paint(bool white) {
        flipping_->paint(white ? 0xffffff : 0);
        return clock_type::now();
    }

private:
    std::vector<std::unique_ptr<Backdrop>> still_;
    std::unique_ptr<Backdrop> flipping_;
};

// Decoded pictures as they come: how many, and which flip each first shows.
class Watch {
public:
    // Called from the measuring thread while decoded runs on a subject's receive thread, hence the
    // lock.
    void flipped(clock_type::time_point when, bool white) {
        std::lock_guard<std::mutex> lock(mutex_);
        flips_.push_back({when, white});
    }
    // A picture that took `decoding` to decode.
    void decoded(const decoded_picture_t& picture, clock_type::duration decoding) {
        const clock_type::time_point now = clock_type::now();
        // Pictures too small to contain the probe are ignored entirely and do not count toward
        // pictures().
        if (picture.width <= PROBE_X || picture.height <= PROBE_Y) {
            return;
        }
        // Row-major luma plane: the probe byte is row PROBE_Y times the stride plus column
        // PROBE_X.
        const int luma = picture.luma[PROBE_Y * picture.bytes_per_row + PROBE_X];
        std::lock_guard<std::mutex> lock(mutex_);
        ++pictures_;
        decoding_ += decoding;
        // A probe luma between 60 and 180 still counts as a picture and adds to decoding time, but
        // matches no flip.
        if (luma > 60 && luma < 180) {
            return;  // neither colour
        }
        const bool white = luma >= 180;
        // Only the oldest unmatched flip is tried: the picture must show its colour and come after
        // it. Since flips alternate colour, a picture still showing the previous colour does not
        // match, and each picture matches at most one flip.
        if (matched_ < flips_.size() && flips_[matched_].white == white && flips_[matched_].when <= now) {
            latencies_.push_back(ms_since(flips_[matched_].when, now));
            ++matched_;
        }
    }
    size_t pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }
    // Mean over every counted picture, including those of neither colour; 0 before any picture.
    double mean_decode_ms() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_ > 0
                   ? std::chrono::duration<double, std::milli>(decoding_).count() / double(pictures_)
                   : 0;
    }
    // Forgets the flips so far; those not seen yet count as lost.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Flips still unmatched are added to the lost count before the list is cleared.
        lost_ += flips_.size() - matched_;
        flips_.clear();
        matched_ = 0;
        latencies_.clear();
    }
    // Returns a copy, so the caller can sort it without holding the lock.
    std::vector<double> latencies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latencies_;
    }
    size_t lost() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Includes flips still waiting for a picture as well as those dropped by earlier resets.
        return lost_ + flips_.size() - matched_;
    }

private:
    struct flip_t {
        clock_type::time_point when;
        bool white;
    };
    // Guards every field below; the receive thread and the measuring thread both touch them.
    std::mutex mutex_;
    std::vector<flip_t> flips_;
    size_t matched_ = 0;
    size_t lost_ = 0;
    size_t pictures_ = 0;
    clock_type::duration decoding_{};
    std::vector<double> latencies_;
};

// One way of getting the screen to a decoder, running on a thread of its own.
class Subject {
public:
    // Each subclass also stops and joins in its own destructor, because receive() uses members of
    // the subclass that are already destroyed by the time this base destructor runs.
    virtual ~Subject() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Whether pictures arrive; the reason when not.
    virtual bool ready(std::string& error) = 0;
    // The process whose processor time is measured while the screen is still.
    virtual pid_t pid() const = 0;
    // Fed by the subclass's receive thread and read by measure.
    Watch watch;

protected:
    // Polled by the receive loops so the destructors can end them.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The capture host and a controller of it over raw TCP.
class HostSubject : public Subject {
public:
    // The host runs on the desktop backend, drawing from the private X server named by x_display,
    // with the launcher command (empty, or a taskset prefix) passed on to HostProcess.
    HostSubject(const std::string& x_display, const std::vector<std::string>& launcher)
        : host_(TAVRINE_HOST_BINARY, "", {{"TAVRINE_PLATFORM", "desktop"}, {"DISPLAY", x_display}},
                launcher) {}
    ~HostSubject() override {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Each step has to succeed in order: registration, login, capture_start returning 1, the 0x45
    // video request with frame rate and bitrate and its reply, then data_start with video on. The
    // receive thread starts only after all of them, so it never sees a null controller_.
    bool ready(std::string& error) override {
        if (!host_.registered()) {
            error = "the host did not start: " + host_.process->output();
            return false;
        }
        controller_ = logged_in_controller(host_.port);
        video_request_t request;
        request.frame_rate = FRAME_RATE;
        request.bitrate = BITRATE_KBPS;
        bytes_t reply;
        stream_switches_t video;
        video.video = true;
        if (!controller_ || capture_start(*controller_) != 1 ||
            !controller_->send(0x45, video_records({request})) ||
            !controller_->wait_message(0x45, reply, 10000) || data_start(*controller_, {video}).empty()) {
            error = "the host refused the controller";
            return false;
        }
        thread_ = std::thread([this] { receive(); });
        return true;
    }
    pid_t pid() const override { return host_.process->pid(); }

private:
    // Waits for 0x62 messages with a timeout of 100 so stopping_ is rechecked regularly;
    // unparsable messages are skipped.
    void receive() {
        VideoDecoder decoder(false);
        std::vector<decoded_picture_t> pictures;
        while (!stopping_) {
            bytes_t body;
            video_message_t message;
            if (!controller_->wait_message(0x62, body, 100) || !parse_video_message(body, message)) {
                continue;
            }
            pictures.clear();
            // The time from the start of decoding to each picture's hand-off is reported per
            // picture, so a later picture from the same message also carries the handling of
            // earlier ones.
            const clock_type::time_point start = clock_type::now();
            decoder.decode(message.payload.data(), message.payload.size(), pictures);
            for (const decoded_picture_t& picture : pictures) {
                watch.decoded(picture, clock_type::now() - start);
            }
        }
    }

    HostProcess host_;
    std::unique_ptr<TestController> controller_;
};

// ffmpeg grabbing the same server, its NUT stream read from a socket here.
class FfmpegSubject : public Subject {
public:
    // The listener binds to loopback with port 0, so the kernel picks a free port that getsockname
    // reads back. If any of the three calls fails, ffmpeg is never started and ready reports the
    // failure.
    FfmpegSubject(const std::string& x_display, const std::vector<std::string>& launcher)
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        // The launcher comes first, so a taskset prefix wraps ffmpeg itself.
        std::vector<std::string> command = launcher;
        const std::string rate = std::to_string(BITRATE_KBPS) + "k";
        // x11grab without the mouse, libx264 ultrafast with zero latency at a constant bitrate, a
        // key frame every two seconds, and NUT flushed per packet to the listener's port.
        command.insert(command.end(), {"/usr/bin/ffmpeg",
                                       "-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-f",
                                       "x11grab",
                                       "-framerate",
                                       std::to_string(FRAME_RATE),
                                       "-video_size",
                                       std::to_string(WIDTH) + "x" + std::to_string(HEIGHT),
                                       "-draw_mouse",
                                       "0",
                                       "-i",
                                       x_display,
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "ultrafast",
                                       "-tune",
                                       "zerolatency",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-b:v",
                                       rate,
                                       "-maxrate",
                                       rate,
                                       "-bufsize",
                                       rate,
                                       "-g",
                                       std::to_string(2 * FRAME_RATE),
                                       "-f",
                                       "nut",
                                       "-flush_packets",
                                       "1",
                                       "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
        ffmpeg_.reset(new ChildProcess(command));
    }
    // stopping_ is set and ffmpeg terminated before the join, so read_socket returns end of file
    // at its next 200 ms timeout or when the connection closes.
    ~FfmpegSubject() override {
        stopping_ = true;
        if (ffmpeg_) {
            ffmpeg_->signal(SIGTERM);
            ffmpeg_->wait_exit(5000);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
        if (connection_ >= 0) {
            ::close(connection_);
        }
    }

    // On a listening socket SO_RCVTIMEO bounds accept4, so a missing ffmpeg fails after ten
    // seconds instead of blocking forever.
    bool ready(std::string& error) override {
        timeval wait{10, 0};
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        connection_ =
            ffmpeg_ && ffmpeg_->started() ? ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (connection_ < 0) {
            error = "ffmpeg did not connect: " + (ffmpeg_ ? ffmpeg_->output() : std::string());
            return false;
        }
        thread_ = std::thread([this] { receive(); });
        return true;
    }
    pid_t pid() const override { return ffmpeg_->pid(); }

private:
    // AVIO read callback: receive timeouts (EAGAIN) and interrupts are retried, and a closed peer,
    // a stop request or any other error is reported as end of file, which ends av_read_frame.
    static int read_socket(void* opaque, uint8_t* buffer, int size) {
        FfmpegSubject& self = *static_cast<FfmpegSubject*>(opaque);
        for (;;) {
            const ssize_t got = ::recv(self.connection_, buffer, size_t(size), 0);
            if (got > 0) {
                return int(got);
            }
            if (got == 0 || self.stopping_ || (errno != EAGAIN && errno != EINTR)) {
                return AVERROR_EOF;
            }
        }
    }

    // A 200 ms receive timeout lets read_socket notice stopping_ while no data arrives.
    void receive() {
        timeval wait{0, 200000};
        ::setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        const int buffer_size = 1 << 16;
        // A 64 KiB read-only buffer driven by read_socket; NOBUFFER keeps the demuxer from holding
        // packets back.
        AVIOContext* io = avio_alloc_context(static_cast<uint8_t*>(av_malloc(buffer_size)), buffer_size, 0,
                                             this, &FfmpegSubject::read_socket, nullptr, nullptr);
        AVFormatContext* format = avformat_alloc_context();
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_NOBUFFER;
        // With custom IO and no file name, the NUT demuxer is named explicitly instead of probed.
        if (avformat_open_input(&format, nullptr, av_find_input_format("nut"), nullptr) == 0 &&
            format->nb_streams > 0) {
            decode(*format);
        }
        avformat_close_input(&format);
        // The buffer is freed through io->buffer, since avio may have replaced the one allocated
        // above.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }

    void decode(AVFormatContext& format) {
        VideoDecoder decoder(false);
        std::vector<decoded_picture_t> pictures;
        const AVCodecParameters& parameters = *format.streams[0]->codecpar;
        // The stream header is fed to the decoder first, so the packets that follow can be
        // decoded.
        decoder.decode(parameters.extradata, size_t(parameters.extradata_size), pictures);
        AVPacket* packet = av_packet_alloc();
        while (!stopping_ && av_read_frame(&format, packet) == 0) {
            pictures.clear();
            const clock_type::time_point start = clock_type::now();
            decoder.decode(packet->data, size_t(packet->size), pictures);
            av_packet_unref(packet);
            for (const decoded_picture_t& picture : pictures) {
                watch.decoded(picture, clock_type::now() - start);
            }
        }
        av_packet_free(&packet);
    }

    // -1 if socket() fails, in which case bind fails and ffmpeg is never started.
    const int listener_;
    int connection_ = -1;
    std::unique_ptr<ChildProcess> ffmpeg_;
};

// Processor time of a process and all its threads, in seconds.
double processor_seconds(pid_t pid) {
    // The command name in parentheses may contain spaces, so parsing starts after the last ')';
    // the +2 skips ") ". Returns 0 when the file cannot be read.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) {  // state to cmajflt
        fields >> skipped;
    }
    double user = 0, system = 0;
    // utime and stime in clock ticks: 250 ticks with a tick rate of 100 is 2.5 s.
    fields >> user >> system;
    return (user + system) / double(sysconf(_SC_CLK_TCK));
}

// Every thread of the process runs on the processors in the set.
void pin(pid_t pid, const cpu_set_t& set) {
    // "." and ".." parse as 0 and are skipped; only threads that exist at this call are pinned.
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr) {
        return;
    }
    while (dirent* entry = ::readdir(tasks)) {
        const pid_t task = pid_t(std::atoi(entry->d_name));
        if (task > 0) {
            sched_setaffinity(task, sizeof(set), &set);
        }
    }
    ::closedir(tasks);
}

// measured stays false and error holds the reason when the subject never became ready.
struct figures_t {
    bool measured = false;
    std::string error;
    double fps = 0, p50 = 0, p90 = 0, still_percent = 0, decode_ms = 0;
    size_t flips = 0, lost = 0;
};

// Four phases in order: warm-up, the frame rate under constant change, the timed flips, and
// processor time on a still screen. Watch is reset between the rate phase and the flips, so only
// the timed flips count toward latency and loss.
figures_t measure(Subject& subject, Desktop& desktop, int flips, std::mt19937& random) {
    figures_t figures;
    if (!subject.ready(figures.error)) {
        return figures;
    }
    // Until pictures flow and the first key frame is in.
    const auto started = clock_type::now();
    // Alternates colours until ten pictures arrive or 20 s pass; the run continues either way.
    while (subject.watch.pictures() < 10 && clock_type::now() - started < 20s) {
        desktop.paint(subject.watch.pictures() % 2 != 0);
        std::this_thread::sleep_for(50ms);
    }
    // The window changes every frame: what arrives is what the pipeline can do.
    const size_t before = subject.watch.pictures();
    const auto rate_start = clock_type::now();
    bool white = false;
    while (clock_type::now() - rate_start < 5s) {
        desktop.paint(white = !white);
        // A repaint every 4 ms is faster than a 60 Hz frame (about 16.7 ms), so every captured
        // frame differs.
        std::this_thread::sleep_for(4ms);
    }
    // For example, 290 pictures over 5.0 s gives 58 frames a second.
    figures.fps =
        double(subject.watch.pictures() - before) / (ms_since(rate_start, clock_type::now()) / 1000);
    std::this_thread::sleep_for(500ms);
    subject.watch.reset();
    // Random pauses of 150 to 350 ms keep flips from landing in step with the capture rate.
    std::uniform_int_distribution<int> pause_ms(150, 350);
    for (int i = 0; i < flips; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        white = !white;
        subject.watch.flipped(desktop.paint(white), white);
    }
    // A grace period, so the last flips can still be matched.
    std::this_thread::sleep_for(500ms);
    const std::vector<double> latencies = subject.watch.latencies();
    figures.flips = size_t(flips);
    figures.lost = subject.watch.lost();
    figures.p50 = percentile(latencies, 0.5);
    figures.p90 = percentile(latencies, 0.9);
    figures.decode_ms = subject.watch.mean_decode_ms();
    // A still screen.
    std::this_thread::sleep_for(1s);
    const double cpu_before = processor_seconds(subject.pid());
    const auto still_start = clock_type::now();
    std::this_thread::sleep_for(10s);
    // For example, 0.8 s of processor time over 10 s is 8 percent; a subject using several threads
    // can exceed 100.
    figures.still_percent = 100 * (processor_seconds(subject.pid()) - cpu_before) /
                            (ms_since(still_start, clock_type::now()) / 1000);
    figures.measured = true;
    return figures;
}

// One table row: frames a second, p50, p90, mean decode ms, still processor percent, and flips
// seen out of flips made.
void report(const char* cores, const char* name, const figures_t& figures) {
    if (!figures.measured) {
        std::printf("%-6s %-8s not measured: %s\n", cores, name, figures.error.c_str());
        return;
    }
    std::printf("%-6s %-8s %6.1f %9.1f %9.1f %10.1f %12.2f %6zu/%zu\n", cores, name, figures.fps, figures.p50,
                figures.p90, figures.decode_ms, figures.still_percent, figures.flips - figures.lost,
                figures.flips);
    std::fflush(stdout);
}

// 0 when the other subject has no figure.
double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);  // a header alone is "no frame" to the decoder
    // At least 10 flips; an argument that is not a number reads as 0 and becomes 10.
    const int flips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    PrivateXServer server(std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "x24");
    if (!server.started()) {
        std::fprintf(stderr, "no private X server: %s\n", server.error().c_str());
        return 1;
    }
    Desktop desktop(server.name());
    if (!desktop.open()) {
        std::fprintf(stderr, "cannot draw on the private X server\n");
        return 1;
    }
    const unsigned processors = std::thread::hardware_concurrency();
    std::printf(
        "glass to glass: %dx%d, %d frames a second asked, %d kbit/s, H.264, %d flips; %u processors\n", WIDTH,
        HEIGHT, FRAME_RATE, BITRATE_KBPS, flips, processors);
    std::printf("%-6s %-8s %6s %9s %9s %10s %12s %s\n", "cores", "subject", "fps", "p50_ms", "p90_ms",
                "decode_ms", "still_cpu_%", "flips_seen");
    // A fixed seed repeats the same pause sequence from run to run; the four measurements draw
    // from it in turn.
    std::mt19937 random(2024);
    // Indexed by [limited][0 for the host, 1 for ffmpeg].
    figures_t results[2][2];
    for (int limited = 0; limited < 2; ++limited) {
        std::vector<std::string> launcher;
        if (limited != 0) {
            // The subject on processors 0 and 1, this process and the X server on the others.
            launcher = {"/usr/bin/taskset", "-c", "0,1"};
            cpu_set_t others;
            CPU_ZERO(&others);
            // With more than three processors the others are 2 and up (2 to 7 of 8); with three or
            // fewer they are all of them, overlapping the subject's.
            for (unsigned cpu = processors > 3 ? 2 : 0; cpu < processors; ++cpu) {
                CPU_SET(cpu, &others);
            }
            // Once pinned in the limited pass, this process and the X server stay pinned for the
            // rest of the run.
            pin(getpid(), others);
            pin(server.pid(), others);
        }
        const char* cores = limited != 0 ? "2" : "all";
        {
            HostSubject host(server.name(), launcher);
            results[limited][0] = measure(host, desktop, flips, random);
        }
        report(cores, "host", results[limited][0]);
        {
            FfmpegSubject ffmpeg(server.name(), launcher);
            results[limited][1] = measure(ffmpeg, desktop, flips, random);
        }
        report(cores, "ffmpeg", results[limited][1]);
    }
    // Ratios below 1 mean the host's latency is lower; 0 when ffmpeg was not measured.
    for (int limited = 0; limited < 2; ++limited) {
        const figures_t& host = results[limited][0];
        const figures_t& ffmpeg = results[limited][1];
        std::printf("%s cores: host/ffmpeg p50 %.2f, p90 %.2f; fps %.1f vs %.1f\n", limited ? "2" : "all",
                    ratio(host.p50, ffmpeg.p50), ratio(host.p90, ffmpeg.p90), host.fps, ffmpeg.fps);
    }
    return 0;
}
