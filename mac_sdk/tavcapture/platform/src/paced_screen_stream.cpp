#include "platform/src/paced_screen_stream.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/mutex.h"

namespace Platform {

namespace {

using clock_type = std::chrono::steady_clock;

// Without a usable minimum frame interval a stream runs at the default rate;
// no stream runs faster than the fastest rate.
const double DEFAULT_FRAME_RATE = 60.0;
const double FASTEST_FRAME_RATE = 120.0;
const uint32_t MAX_QUEUE_DEPTH = 8;
// How often a stream that waits for a change asks whether its display is still there.
const std::chrono::milliseconds PRESENCE_CHECK(250);

clock_type::duration frame_interval(const stream_configuration_t& configuration) {
    const media_time_t& interval = configuration.minimum_frame_interval;
    double seconds = interval.valid() && interval.value > 0 ? interval.seconds() : 1.0 / DEFAULT_FRAME_RATE;
    seconds = std::max(seconds, 1.0 / FASTEST_FRAME_RATE);
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// Pictures of one size, at most `count` of them out at once; a picture comes
// back when its last holder lets go of it.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    PicturePool(uint32_t width, uint32_t height, uint32_t count)
        : width_(width), height_(height), count_(count), created_(0) {}

    // Null while every picture is held.
    std::shared_ptr<PixelBuffer> take() {
        std::unique_ptr<PixelBuffer> picture;
        {
            Pivrel::MutexLock lock(mutex_);
            if (!free_.empty()) {
                picture = std::move(free_.back());
                free_.pop_back();
            } else if (created_ < count_) {
                ++created_;
            } else {
                return nullptr;
            }
        }
        if (!picture) {
            picture.reset(new PixelBuffer(width_, height_));
        }
        std::weak_ptr<PicturePool> pool = shared_from_this();
        return std::shared_ptr<PixelBuffer>(picture.release(), [pool](PixelBuffer* returned) {
            std::unique_ptr<PixelBuffer> owned(returned);
            if (std::shared_ptr<PicturePool> alive = pool.lock()) {
                Pivrel::MutexLock lock(alive->mutex_);
                alive->free_.push_back(std::move(owned));
            }
        });
    }

private:
    const uint32_t width_;
    const uint32_t height_;
    const uint32_t count_;
    // Guards the two fields below; nothing is called while it is held.
    Pivrel::Mutex mutex_;
    std::vector<std::unique_ptr<PixelBuffer>> free_ GUARDED_BY(mutex_);
    uint32_t created_ GUARDED_BY(mutex_);
};

}  // namespace

// One stream's state, shared by its handle and its thread.
struct PacedStreamState {
    enum class phase_t { created, running, stopped };

    PacedStreamState(std::shared_ptr<PacedScreenStreamService::Core> core, const shareable_display_t& display,
                     std::unique_ptr<FrameSource> source, const stream_configuration_t& configuration,
                     ScreenStreamOutputBase* output)
        : core(std::move(core)),
          display(display),
          source(std::move(source)),
          output(output),
          configuration(configuration) {}

    const std::shared_ptr<PacedScreenStreamService::Core> core;
    const shareable_display_t display;
    // Used by the stream's thread only.
    const std::unique_ptr<FrameSource> source;
    ScreenStreamOutputBase* const output;
    ScreenStream* handle = nullptr;  // set once by the handle, which outlives every delivery

    // Guards the fields below; never held while the output is called.
    Pivrel::Mutex mutex;
    std::condition_variable changed;
    stream_configuration_t configuration GUARDED_BY(mutex);
    bool screen_output GUARDED_BY(mutex) = false;
    // For a source that tells its changes: a frame is due.
    bool frame_wanted GUARDED_BY(mutex) = true;
    phase_t phase GUARDED_BY(mutex) = phase_t::created;
    // Set by the thread when it has no more work to do.
    bool ended GUARDED_BY(mutex) = true;
    std::string error GUARDED_BY(mutex);
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t counter GUARDED_BY(mutex) = 0;
    std::shared_ptr<PicturePool> pool;
    std::thread thread;
    std::thread::id worker;
};

struct PacedScreenStreamService::Core {
    Core(std::shared_ptr<DisplayService> displays, frame_source_maker_t make_source,
         std::unique_ptr<SerialQueue> queue, content_answer_t answer)
        : displays(std::move(displays)),
          make_source(std::move(make_source)),
          queue(std::move(queue)),
          answer(answer) {}

    // Runs the completion on the queue.
    void complete(stream_completion_t completion, const std::string& error) {
        if (completion) {
            queue->post([completion, error] { completion(error); });
        }
    }
    void remember(const std::shared_ptr<PacedStreamState>& state) {
        Pivrel::MutexLock lock(mutex);
        running.push_back(state);
    }
    void forget(const PacedStreamState* state) {
        Pivrel::MutexLock lock(mutex);
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [state](const std::weak_ptr<PacedStreamState>& entry) {
                                         std::shared_ptr<PacedStreamState> held = entry.lock();
                                         return !held || held.get() == state;
                                     }),
                      running.end());
    }
    std::vector<std::shared_ptr<PacedStreamState>> running_states() const {
        std::vector<std::shared_ptr<PacedStreamState>> states;
        Pivrel::MutexLock lock(mutex);
        for (const std::weak_ptr<PacedStreamState>& entry : running) {
            if (std::shared_ptr<PacedStreamState> state = entry.lock()) {
                states.push_back(state);
            }
        }
        return states;
    }

    const std::shared_ptr<DisplayService> displays;
    const frame_source_maker_t make_source;
    const std::unique_ptr<SerialQueue> queue;
    // Guards the fields below; taken after a stream's mutex, never before it.
    mutable Pivrel::Mutex mutex;
    content_answer_t answer GUARDED_BY(mutex);
    unsigned int queries GUARDED_BY(mutex) = 0;
    std::vector<content_completion_t> unanswered GUARDED_BY(mutex);
    std::vector<std::weak_ptr<PacedStreamState>> running GUARDED_BY(mutex);
};

namespace {

using phase_t = PacedStreamState::phase_t;

// Makes and delivers one frame; false with the reason when the display is gone.
bool deliver_frame(PacedStreamState& state, const stream_configuration_t& configuration, bool screen_output,
                   uint32_t counter, clock_type::time_point started, bool& delivered, std::string& error) {
    if (!state.source->available(error)) {
        return false;
    }
    std::shared_ptr<PixelBuffer> picture = state.pool->take();
    delivered = picture != nullptr;
    if (!delivered) {
        return true;  // every picture is still held: this frame is skipped
    }
    if (!state.source->draw(*picture, configuration, counter, error)) {
        return false;
    }
    if (screen_output) {
        // When the frame was begun, not when its picture was ready.
        const int64_t stamp =
            std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
        auto sample = std::make_shared<SampleBuffer>();
        sample->image = std::move(picture);
        sample->presentation_time = media_time_t::make(stamp, 1000000000);
        state.output->stream_did_output_sample(*state.handle, std::move(sample),
                                               stream_output_type_t::screen);
    }
    return true;
}

// Ends a running stream with an error; the lock is let go. These helpers
// give the lock up on some paths only, which the analysis cannot follow:
// their callers return at once when they did.
void end_with_error(Pivrel::UniqueLock& lock, PacedStreamState& state,
                    const std::string& error) NO_THREAD_SAFETY_ANALYSIS {
    if (state.phase != phase_t::running) {
        return;
    }
    state.phase = phase_t::stopped;
    lock.unlock();
    state.core->forget(&state);
    state.output->stream_did_stop_with_error(*state.handle, error);
}

// Makes one frame, begun at `started`, with the lock let go; false when the
// stream ended with an error.
bool make_frame(Pivrel::UniqueLock& lock, PacedStreamState& state, clock_type::time_point started,
                bool& delivered) NO_THREAD_SAFETY_ANALYSIS {
    const stream_configuration_t configuration = state.configuration;
    const bool screen_output = state.screen_output;
    const uint32_t counter = state.counter;
    lock.unlock();
    std::string error;
    delivered = false;
    const bool present =
        deliver_frame(state, configuration, screen_output, counter, started, delivered, error);
    lock.lock();
    if (!present) {
        end_with_error(lock, state, error);
        return false;
    }
    state.counter += delivered ? 1 : 0;
    return true;
}

// Whether the stream goes on; ends it when asked to or on an error.
bool still_running(Pivrel::UniqueLock& lock, PacedStreamState& state) NO_THREAD_SAFETY_ANALYSIS {
    if (state.phase != phase_t::running) {
        return false;
    }
    if (!state.error.empty()) {
        end_with_error(lock, state, state.error);
        return false;
    }
    return true;
}

// A frame every interval.
void serve_by_clock(PacedStreamState& state) {
    auto due = clock_type::now();
    Pivrel::UniqueLock lock(state.mutex);
    for (;;) {
        state.changed.wait_until(lock.native(), due, [&]() REQUIRES(state.mutex) {
            return state.phase != phase_t::running || !state.error.empty();
        });
        if (!still_running(lock, state)) {
            return;
        }
        const clock_type::time_point now = clock_type::now();
        // One interval after this frame, not after when it was due: a late
        // wake must not bring the next frame closer than asked.
        due = now + frame_interval(state.configuration);
        bool delivered = false;
        if (!make_frame(lock, state, now, delivered)) {
            return;
        }
    }
}

// A frame after each change, at most one an interval; while nothing changes,
// only whether the display is still there is asked now and then.
void serve_by_changes(PacedStreamState& state) {
    // Long ago: the first frame is due at once.
    clock_type::time_point last_frame{};
    clock_type::time_point next_check = clock_type::now() + PRESENCE_CHECK;
    Pivrel::UniqueLock lock(state.mutex);
    for (;;) {
        const bool wanted = state.frame_wanted;
        const clock_type::duration interval = frame_interval(state.configuration);
        const clock_type::time_point due = last_frame + interval;
        state.changed.wait_until(lock.native(), wanted ? std::min(due, next_check) : next_check,
                                 [&]() REQUIRES(state.mutex) {
                                     return state.phase != phase_t::running || !state.error.empty() ||
                                            state.frame_wanted != wanted;
                                 });
        if (!still_running(lock, state)) {
            return;
        }
        const clock_type::time_point now = clock_type::now();
        if (state.frame_wanted && now >= due) {
            // Cleared first: a change told while the frame is made asks for another.
            state.frame_wanted = false;
            last_frame = now;
            next_check = now + PRESENCE_CHECK;
            bool delivered = false;
            if (!make_frame(lock, state, now, delivered)) {
                return;
            }
            // Every picture is held: the change is taken up an interval later.
            state.frame_wanted = state.frame_wanted || !delivered;
        } else if (now >= next_check) {
            next_check = now + PRESENCE_CHECK;
            lock.unlock();
            std::string error;
            const bool present = state.source->available(error);
            lock.lock();
            if (!present) {
                end_with_error(lock, state, error);
                return;
            }
        }
    }
}

void serve_stream(PacedStreamState& state) {
    const bool by_changes = state.source->watch_changes([&state] {
        Pivrel::MutexLock lock(state.mutex);
        state.frame_wanted = true;
        state.changed.notify_all();
    });
    if (by_changes) {
        serve_by_changes(state);
        state.source->stop_watching();
    } else {
        serve_by_clock(state);
    }
}

void run_stream(std::shared_ptr<PacedStreamState> state) {
    pthread_setname_np(pthread_self(), "screen stream");
    serve_stream(*state);
    Pivrel::MutexLock lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
}

class PacedScreenStream : public ScreenStream {
public:
    explicit PacedScreenStream(std::shared_ptr<PacedStreamState> state) : state_(std::move(state)) {
        state_->handle = this;
    }
    ~PacedScreenStream() override { stop(nullptr); }
    PacedScreenStream(const PacedScreenStream&) = delete;
    PacedScreenStream& operator=(const PacedScreenStream&) = delete;

    bool add_output(stream_output_type_t type) override {
        if (type != stream_output_type_t::screen) {
            return false;
        }
        Pivrel::MutexLock lock(state_->mutex);
        state_->screen_output = true;
        return true;
    }

    void start(stream_completion_t completion) override {
        const rect_t bounds = state_->core->displays->bounds(state_->display.display_id);
        std::string error;
        {
            Pivrel::MutexLock lock(state_->mutex);
            const stream_configuration_t configuration = state_->configuration;
            if (state_->phase == phase_t::stopped) {
                error = "the stream has been stopped";
            } else if (state_->phase == phase_t::running) {
                error = "the stream is already running";
            } else if (configuration.pixel_format != PIXEL_FORMAT_420V) {
                error = "the pixel format is not supported";
            } else if (bounds.width <= 0 || bounds.height <= 0) {
                error = "the display is not available";
            } else {
                state_->width = configuration.width != 0 ? configuration.width : uint32_t(bounds.width);
                state_->height = configuration.height != 0 ? configuration.height : uint32_t(bounds.height);
                const uint32_t depth = std::min(std::max(configuration.queue_depth, 1u), MAX_QUEUE_DEPTH);
                state_->pool = std::make_shared<PicturePool>(state_->width, state_->height, depth);
                state_->phase = phase_t::running;
                state_->ended = false;
                state_->core->remember(state_);
                state_->thread = std::thread(&run_stream, state_);
                state_->worker = state_->thread.get_id();
            }
        }
        state_->core->complete(std::move(completion), error);
    }

    void stop(stream_completion_t completion) override {
        std::thread finished;
        {
            Pivrel::UniqueLock lock(state_->mutex);
            state_->phase = phase_t::stopped;
            state_->changed.notify_all();
            if (state_->worker == std::this_thread::get_id()) {
                if (state_->thread.joinable()) {
                    state_->thread.detach();  // called from a delivery: the thread ends after it
                }
            } else {
                state_->changed.wait(lock.native(), [&]() REQUIRES(state_->mutex) { return state_->ended; });
                finished = std::move(state_->thread);
            }
        }
        if (finished.joinable()) {
            finished.join();
        }
        state_->core->forget(state_.get());
        state_->core->complete(std::move(completion), "");
    }

    void update_configuration(const stream_configuration_t& configuration,
                              stream_completion_t completion) override {
        std::string error;
        {
            Pivrel::MutexLock lock(state_->mutex);
            if (state_->phase == phase_t::stopped) {
                error = "the stream has been stopped";
            } else {
                state_->configuration = configuration;
                state_->frame_wanted = true;  // the picture may look different now
                state_->changed.notify_all();
            }
        }
        state_->core->complete(std::move(completion), error);
    }

private:
    const std::shared_ptr<PacedStreamState> state_;
};

}  // namespace

PacedScreenStreamService::PacedScreenStreamService(std::shared_ptr<DisplayService> displays,
                                                   frame_source_maker_t make_source,
                                                   const serial_queue_maker_t& make_queue,
                                                   content_answer_t answer)
    : core_(std::make_shared<Core>(std::move(displays), std::move(make_source),
                                   make_queue("screen content", queue_priority_t::user_initiated), answer)) {}

PacedScreenStreamService::~PacedScreenStreamService() {
    std::vector<content_completion_t> dropped;
    Pivrel::MutexLock lock(core_->mutex);
    dropped.swap(core_->unanswered);
    // `dropped` goes after the lock (declared before it).
}

bool PacedScreenStreamService::parse_content_answer(const std::string& text, content_answer_t& answer,
                                                    std::string& error) {
    if (text.empty() || text == "answer") {
        answer = content_answer_t::answer;
    } else if (text == "fail") {
        answer = content_answer_t::fail;
    } else if (text == "never") {
        answer = content_answer_t::never;
    } else {
        error = "invalid headless screen content answer \"" + text + "\": expected answer, fail or never";
        return false;
    }
    return true;
}

void PacedScreenStreamService::get_shareable_content(content_completion_t completion) {
    content_answer_t answer;
    {
        Pivrel::MutexLock lock(core_->mutex);
        ++core_->queries;
        answer = core_->answer;
        if (answer == content_answer_t::never) {
            core_->unanswered.push_back(std::move(completion));
            return;
        }
    }
    std::shared_ptr<DisplayService> displays = core_->displays;
    core_->queue->post([displays, answer, completion] {
        std::vector<display_id_t> ids;
        if (answer == content_answer_t::fail || !displays->active_displays(UINT32_MAX, ids)) {
            completion(nullptr, "the screen content cannot be read");
            return;
        }
        auto content = std::make_shared<shareable_content_t>();
        for (display_id_t id : ids) {
            const rect_t bounds = displays->bounds(id);
            content->displays.push_back({id, uint32_t(bounds.width), uint32_t(bounds.height)});
        }
        completion(content, "");
    });
}

std::shared_ptr<ScreenStream> PacedScreenStreamService::create_stream(
    const shareable_display_t& display, const stream_configuration_t& configuration,
    ScreenStreamOutputBase* output) {
    if (output == nullptr) {
        return nullptr;
    }
    std::unique_ptr<FrameSource> source = core_->make_source(display);
    if (!source) {
        return nullptr;
    }
    return std::make_shared<PacedScreenStream>(
        std::make_shared<PacedStreamState>(core_, display, std::move(source), configuration, output));
}

void PacedScreenStreamService::set_content_answer(content_answer_t answer) {
    Pivrel::MutexLock lock(core_->mutex);
    core_->answer = answer;
}

unsigned int PacedScreenStreamService::content_query_count() const {
    Pivrel::MutexLock lock(core_->mutex);
    return core_->queries;
}

std::vector<running_stream_t> PacedScreenStreamService::running_streams() const {
    std::vector<running_stream_t> streams;
    for (const std::shared_ptr<PacedStreamState>& state : core_->running_states()) {
        Pivrel::MutexLock lock(state->mutex);
        if (state->phase == phase_t::running) {
            streams.push_back({state->display.display_id, state->configuration});
        }
    }
    return streams;
}

void PacedScreenStreamService::stop_streams_with_error(const std::string& error) {
    for (const std::shared_ptr<PacedStreamState>& state : core_->running_states()) {
        Pivrel::MutexLock lock(state->mutex);
        state->error = error;
        state->changed.notify_all();
    }
}

}  // namespace Platform
