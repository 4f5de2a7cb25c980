// test-labels: tsan
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/frame_counter.h"
#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/wait_limits.h"

namespace {

using namespace std::chrono_literals;
using Platform::ScreenStream;
using Platform::stream_configuration_t;

// The limit for waits on things that must happen, scaled for this build.
std::chrono::milliseconds must_happen() { return std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS)); }

// A steady clock reading as the presentation times of the samples give it.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one delivered sample showed.
struct seen_t {
    bool has_image = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixel_format = 0;
    // Whether a frame counter could be read from the picture; counter is meaningful only then.
    bool counter_read = false;
    uint32_t counter = 0;
    // Nanoseconds, or -1 when the sample's presentation time is not valid.
    int64_t presentation_ns = 0;
    std::thread::id thread;
};

// A stream output that records what arrives; it may keep the samples, and
// may act on the stream from within a delivery.
class Recorder : public Platform::ScreenStreamOutputBase {
public:
    // Runs on the stream's delivery thread. The action is copied under the lock and run after the
    // lock is released, so it may stop the stream or call the recorder again without blocking on
    // mutex_.
    void stream_did_output_sample(ScreenStream& stream, std::shared_ptr<Platform::SampleBuffer> sample,
                                  Platform::stream_output_type_t type) override {
        seen_t seen;
        seen.thread = std::this_thread::get_id();
        if (sample->image) {
            const Platform::PixelBuffer& image = *sample->image;
            seen.has_image = true;
            seen.width = image.width();
            seen.height = image.height();
            seen.pixel_format = image.pixel_format();
            // The counter is read from plane 0, the luma plane, using its own row stride.
            seen.counter_read = Platform::read_frame_counter(image.plane(0), image.bytes_per_row(0),
                                                             image.width(), image.height(), seen.counter);
        }
        const Platform::media_time_t& time = sample->presentation_time;
        seen.presentation_ns = time.valid() ? int64_t(time.seconds() * 1e9) : -1;
        std::function<void(ScreenStream&)> action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            EXPECT_EQ(type, Platform::stream_output_type_t::screen);
            seen_.push_back(seen);
            if (keep_) {
                // A kept sample holds on to its picture, so the stream cannot hand that picture
                // out again.
                kept_.push_back(sample);
            }
            action = on_sample_;
            changed_.notify_all();
        }
        if (action) {
            action(stream);
        }
    }
    void stream_did_stop_with_error(ScreenStream& /*stream*/, const std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }

    // True once count samples have arrived in all, false after the must-happen limit.
    bool wait_samples(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, must_happen(), [&] { return seen_.size() >= count; });
    }
    bool wait_error() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, must_happen(), [&] { return !errors_.empty(); });
    }
    std::vector<seen_t> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t count() { return seen().size(); }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    // released is declared before the lock, so the samples let go here are destroyed only after
    // the lock is released.
    void keep(bool keep) {
        std::vector<std::shared_ptr<Platform::SampleBuffer>> released;
        std::lock_guard<std::mutex> lock(mutex_);
        keep_ = keep;
        if (!keep) {
            released.swap(kept_);
        }
    }
    // A copy of the list; the samples themselves stay shared with the recorder.
    std::vector<std::shared_ptr<Platform::SampleBuffer>> kept() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }
    // The action runs after each later delivery, given the stream that delivered.
    void on_sample(std::function<void(ScreenStream&)> action) {
        std::lock_guard<std::mutex> lock(mutex_);
        on_sample_ = std::move(action);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<seen_t> seen_;
    std::vector<std::string> errors_;
    bool keep_ = false;
    std::vector<std::shared_ptr<Platform::SampleBuffer>> kept_;
    std::function<void(ScreenStream&)> on_sample_;
};

// Waits for the completion of one operation; remembers its thread.
class Completion {
public:
    // The callback captures this, so the Completion must outlive the operation's call to it.
    Platform::stream_completion_t callback() {
        return [this](const std::string& error) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = error;
            thread_ = std::this_thread::get_id();
            done_ = true;
            changed_.notify_all();
        };
    }
    // The error, once the completion has run.
    std::string error() {
        // Fails the test if the completion has not run within the limit, and then returns the
        // stored error, which is empty if it never ran.
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, must_happen(), [&] { return done_; }));
        return error_;
    }
    std::thread::id thread() {
        // Waits through error() first, so the thread read is the completion's.
        error();
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::string error_;
    std::thread::id thread_;
};

// Keeps the main display changing from a thread of its own while it lives,
// so that every backend has new pictures to give.
class ScreenChanger {
public:
    // stop_ is declared before thread_, so it is initialised before the new thread first reads it.
    explicit ScreenChanger(BackendDriver& driver)
        : thread_([this, &driver] {
              while (!stop_) {
                  driver.change_screen();
                  // A new change about every 2 ms.
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~ScreenChanger() {
        // After the join, no change_screen call can outlive the changer.
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ScreenStreamContract : public ::testing::TestWithParam<std::string> {
protected:
    // A machine with one 640x360 display.
    void start_machine() {
        driver = BackendDriver::start(GetParam(), {640, 360});
        ASSERT_TRUE(driver);
        // Both pointers reach into the driver's roles and stay valid while driver lives.
        roles = &driver->roles();
        service = roles->screen_stream.get();
    }

    // What a content query answered; shared with its completion, which may
    // come after the wait for it has given up.
    struct answer_t {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        std::shared_ptr<const Platform::shareable_content_t> content;
        std::string error;
        std::thread::id thread;
    };

    // The content, or null with the error; the thread that answered. No
    // answer within the time (scaled for this build) is the error "no answer".
    std::shared_ptr<const Platform::shareable_content_t> query(std::string& error,
                                                               std::thread::id* thread = nullptr,
                                                               int timeout_ms = MUST_HAPPEN_MS) {
        auto answer = std::make_shared<answer_t>();
        service->get_shareable_content(
            [answer](std::shared_ptr<const Platform::shareable_content_t> content, const std::string& text) {
                std::lock_guard<std::mutex> lock(answer->mutex);
                answer->content = std::move(content);
                answer->error = text;
                answer->thread = std::this_thread::get_id();
                answer->done = true;
                answer->answered.notify_all();
            });
        std::unique_lock<std::mutex> lock(answer->mutex);
        // timeout_ms is scaled like the other limits. On timeout the error is "no answer" and
        // thread is left untouched.
        if (!answer->answered.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)),
                                       [&] { return answer->done; })) {
            error = "no answer";
            return nullptr;
        }
        error = answer->error;
        if (thread != nullptr) {
            *thread = answer->thread;
        }
        return answer->content;
    }

    Platform::shareable_display_t display(size_t index) {
        std::string error;
        std::shared_ptr<const Platform::shareable_content_t> content = query(error);
        EXPECT_TRUE(content) << error;
        // A failed query or an index past the list gives a display of all zeros instead of reading
        // beyond the list.
        return content && index < content->displays.size() ? content->displays[index]
                                                           : Platform::shareable_display_t{0, 0, 0};
    }

    static stream_configuration_t configuration(uint32_t width, uint32_t height, int32_t fps,
                                                bool cursor = false) {
        stream_configuration_t configuration;
        configuration.width = width;
        configuration.height = height;
        configuration.shows_cursor = cursor;
        // The interval is 1/fps seconds: fps 30 allows a frame at most every 1/30 s, about 33 ms.
        configuration.minimum_frame_interval = Platform::media_time_t::make(1, fps);
        return configuration;
    }

    // A started stream of the display, null when the start failed.
    std::shared_ptr<ScreenStream> started(const Platform::shareable_display_t& display,
                                          const stream_configuration_t& configuration, Recorder& output) {
        // Adds the screen output and starts, then waits for the start's completion; a start error
        // fails the test and gives null.
        std::shared_ptr<ScreenStream> stream = service->create_stream(display, configuration, &output);
        EXPECT_TRUE(stream && stream->add_output(Platform::stream_output_type_t::screen));
        Completion completion;
        stream->start(completion.callback());
        const std::string error = completion.error();
        EXPECT_EQ(error, "");
        return error.empty() ? stream : nullptr;
    }

    std::unique_ptr<BackendDriver> driver;
    Platform::Roles* roles = nullptr;
    Platform::ScreenStreamService* service = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Backends, ScreenStreamContract, ::testing::ValuesIn(backends_here()));

// The simulated machine's own: several displays, numbered pictures, the
// pointer's mark, and the switches of its simulation.
class SimulatedScreen : public ScreenStreamContract {
protected:
    void start_machine(const std::string& displays) {
        // Each display is given as widthxheight, with @2 for two pixels per point, as the tests
        // below read it.
        simulated = make_roles(Platform::SIMULATED_BACKEND, nullptr, displays);
        ASSERT_TRUE(simulated);
        roles = simulated.get();
        service = roles->screen_stream.get();
        // The simulation's switches for content answers, running streams and forced errors.
        simulation = roles->simulation.screen_streams.get();
    }

    std::unique_ptr<Platform::Roles> simulated;
    Platform::ScreenStreamSimulation* simulation = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Simulated, SimulatedScreen,
                         ::testing::Values(std::string(Platform::SIMULATED_BACKEND)));

TEST_P(ScreenStreamContract, ContentQueriesAnswerOnAnotherThreadWithTheDisplays) {
    start_machine();
    std::string error;
    std::thread::id answering;
    std::shared_ptr<const Platform::shareable_content_t> content = query(error, &answering);
    ASSERT_TRUE(content) << error;
    // The answer must come from a thread other than the caller's.
    EXPECT_NE(answering, std::this_thread::get_id());
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].display_id, roles->display_service->main_display());
    EXPECT_EQ(content->displays[0].width, 640u);
    EXPECT_EQ(content->displays[0].height, 360u);
}

TEST_P(ScreenStreamContract, AStreamDeliversPicturesAtItsSizeOnItsOwnThread) {
    start_machine();
    ScreenChanger changing(*driver);
    Recorder output;
    std::shared_ptr<ScreenStream> stream = started(display(0), configuration(320, 180, 30), output);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(output.wait_samples(5));
    const std::vector<seen_t> seen = output.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].has_image);
        EXPECT_EQ(seen[i].width, 320u);
        EXPECT_EQ(seen[i].height, 180u);
        // Every picture comes in 420v, whatever the display.
        EXPECT_EQ(seen[i].pixel_format, Platform::PIXEL_FORMAT_420V);
        EXPECT_NE(seen[i].thread, std::this_thread::get_id());
        if (i > 0) {
            // Presentation times strictly increase from one sample to the next.
            EXPECT_GT(seen[i].presentation_ns, seen[i - 1].presentation_ns);
        }
    }
}

TEST_P(SimulatedScreen, ContentQueriesTellEveryDisplayInPointsFailOrNeverAnswerBySwitch) {
    start_machine("640x360,320x200@2");
    std::string error;
    std::shared_ptr<const Platform::shareable_content_t> content = query(error);
    ASSERT_TRUE(content) << error;
    ASSERT_EQ(content->displays.size(), 2u);
    // The second display is 320x200 points at two pixels per point.
    EXPECT_EQ(content->displays[1].width, 320u);  // points
    EXPECT_EQ(content->displays[1].height, 200u);

    simulation->set_content_answer(Platform::content_answer_t::fail);
    // The fail switch answers with null and this error.
    EXPECT_FALSE(query(error));
    EXPECT_EQ(error, "the screen content cannot be read");

    simulation->set_content_answer(Platform::content_answer_t::never);
    // The never switch leaves the query unanswered; a 300 ms limit keeps this wait short.
    EXPECT_FALSE(query(error, nullptr, 300));
    EXPECT_EQ(error, "no answer");
    // All three queries reached the simulation, the unanswered one included.
    EXPECT_EQ(simulation->content_query_count(), 3u);
}

TEST_P(SimulatedScreen, AStreamOfADenseDisplayDeliversNumberedPicturesAndIsListedWhileRunning) {
    start_machine("640x360,320x200@2");
    Recorder output;
    // 640x400 is the 320x200-point display at two pixels per point.
    std::shared_ptr<ScreenStream> stream = started(display(1), configuration(640, 400, 30), output);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(output.wait_samples(5));
    const std::vector<seen_t> seen = output.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].width, 640u);  // the pixels of a display of two per point
        EXPECT_EQ(seen[i].height, 400u);
        EXPECT_TRUE(seen[i].counter_read);
        // The simulation numbers pictures from 0 in delivery order.
        EXPECT_EQ(seen[i].counter, i);
    }
    ASSERT_EQ(simulation->running_streams().size(), 1u);
    EXPECT_EQ(simulation->running_streams()[0].display, display(1).display_id);
    stream->stop(nullptr);
    // Stopping without a completion takes the stream off the running list by the time stop
    // returns.
    EXPECT_TRUE(simulation->running_streams().empty());
}

TEST_P(ScreenStreamContract, WhileTheScreenChangesFramesComeNoFasterThanTheMinimumIntervalAndFollowAnUpdate) {
    start_machine();
    ScreenChanger changing(*driver);
    Recorder output;
    const auto begin = std::chrono::steady_clock::now();
    std::shared_ptr<ScreenStream> stream = started(display(0), configuration(320, 180, 20), output);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(output.wait_samples(20));  // changes keep coming through, however busy the machine
    const size_t count = output.count();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // At 20 fps the count may not pass elapsed seconds times 20, plus two to allow for rounding
    // and the first frame: 1.3 s allows 28.
    EXPECT_LE(count, size_t(elapsed * 20) + 2);
    std::vector<seen_t> seen = output.seen();
    // Never closer than the interval, even after a late frame.
    for (size_t i = 1; i < seen.size(); ++i) {
        // At least 50 ms apart less a 1 ms tolerance: 1e9/20 - 1e6 = 49,000,000 ns.
        EXPECT_GE(seen[i].presentation_ns - seen[i - 1].presentation_ns, 1000000000 / 20 - 1000000) << i;
    }

    Completion updated;
    stream->update_configuration(configuration(320, 180, 4), updated.callback());
    // Taken after the update is asked for, so a frame presented later than this began under the
    // new interval.
    const int64_t update = now_ns();
    EXPECT_EQ(updated.error(), "");
    ASSERT_TRUE(output.wait_samples(output.count() + 3));
    // A frame begun before the update may still follow at the old pace; after
    // a frame begun since, the next keeps the new interval.
    seen = output.seen();
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i - 1].presentation_ns > update) {
            // At 4 fps the gap is at least 1e9/4 - 1e6 = 249,000,000 ns.
            EXPECT_GE(seen[i].presentation_ns - seen[i - 1].presentation_ns, 1000000000 / 4 - 1000000) << i;
        }
    }
}

TEST_P(ScreenStreamContract, WhileAllQueueDepthPicturesAreHeldNoneIsDeliveredThenTheChangesAre) {
    start_machine();
    auto changing = std::make_unique<ScreenChanger>(*driver);
    Recorder output;
    // Holding every delivered sample keeps its picture away from the stream.
    output.keep(true);
    stream_configuration_t held = configuration(320, 180, 60);
    // Two pictures in all: with both held, no third can be delivered.
    held.queue_depth = 2;
    std::shared_ptr<ScreenStream> stream = started(display(0), held, output);
    ASSERT_TRUE(output.wait_samples(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(300)));
    // Over 300 ms at 60 fps many frames would be due, yet the count stays at 2 while both pictures
    // are held.
    EXPECT_EQ(output.count(), 2u);

    // The screen is still from now on: the next picture shows a change made
    // while the pictures were held.
    changing.reset();
    output.keep(false);  // the pictures go back to the pool
    ASSERT_TRUE(output.wait_samples(3));
}

TEST_P(SimulatedScreen, SkippedFramesTakeNoNumber) {
    start_machine("320x200");
    Recorder output;
    output.keep(true);
    stream_configuration_t held = configuration(320, 200, 60);
    // Three pictures are held for 200 ms, so frames are skipped in that time; once they are
    // released, numbering goes on 3, 4, 5 with no gap.
    held.queue_depth = 3;
    std::shared_ptr<ScreenStream> stream = started(display(0), held, output);
    ASSERT_TRUE(output.wait_samples(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(200)));
    output.keep(false);
    ASSERT_TRUE(output.wait_samples(6));
    const std::vector<seen_t> seen = output.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].counter, i);
    }
}

TEST_P(SimulatedScreen, ThePointerIsDrawnWhereItIsOnlyWhenTheCursorIsShown) {
    start_machine("320x200,320x200@2");
    Platform::PointerState& pointer = *roles->simulation.pointer;
    // Until moved, the centre of the main display.
    EXPECT_EQ(pointer.location().x, 160);
    EXPECT_EQ(pointer.location().y, 100);

    struct Case {
        size_t display;
        Platform::point_t location;
        bool cursor;
        bool shown;
        uint32_t x, y;  // the mark's corner in pixels, or where it would be
    };
    // Display 1 starts at x 320 in points. The pointer at 420,50 lies 100,50 into it, which at two
    // pixels per point is pixel 200,100. On display 0, 160,100 in points is the same in pixels.
    const Case cases[] = {
        {0, {160, 100}, true, true, 160, 100},
        {1, {320 + 100, 50}, true, true, 200, 100},
        {1, {320 + 100, 50}, false, false, 200, 100},
        // On another display, to the right of this one or to its left.
        {0, {320 + 100, 50}, true, false, 200, 100},
        {1, {100, 50}, true, false, 200, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.display << " at " << c.location.x << (c.cursor ? "" : ", hidden"));
        pointer.move_to(c.location);
        Recorder output;
        output.keep(true);
        // On display 1 the stream is 640x400 and the mark's inside offset doubles from 6 to 12
        // pixels.
        const uint32_t scale = c.display == 1 ? 2 : 1;
        std::shared_ptr<ScreenStream> stream =
            started(display(c.display), configuration(320 * scale, 200 * scale, 30, c.cursor), output);
        ASSERT_TRUE(output.wait_samples(1));
        stream->stop(nullptr);
        const Platform::PixelBuffer& image = *output.kept()[0]->image;
        const uint8_t* luma = image.plane(0);
        const size_t row = image.bytes_per_row(0);
        const uint32_t inside = 6 * scale;
        // When shown, the mark's inside is luma 235 and its corner 16; when not, neither value may
        // be found there.
        EXPECT_EQ(luma[(c.y + inside) * row + c.x + inside] == 235, c.shown);
        EXPECT_EQ(luma[c.y * row + c.x] == 16, c.shown);
    }
}

TEST_P(SimulatedScreen, ThePointerIsDrawnWherePostedInputPutIt) {
    start_machine("320x200");
    Platform::input_event_t moved;
    moved.type = Platform::EVENT_MOUSE_MOVED;
    // The fractions are dropped: the mark's corner lands on pixel 40,150.
    moved.location = {40.5, 150.25};
    roles->event_poster->post(moved);

    Recorder output;
    output.keep(true);
    std::shared_ptr<ScreenStream> stream = started(display(0), configuration(320, 200, 30, true), output);
    ASSERT_TRUE(output.wait_samples(1));
    stream->stop(nullptr);
    const Platform::PixelBuffer& image = *output.kept()[0]->image;
    const uint8_t* luma = image.plane(0);
    const size_t row = image.bytes_per_row(0);
    EXPECT_EQ(luma[150 * row + 40], 16);             // the mark's frame at its corner
    EXPECT_EQ(luma[(150 + 6) * row + 40 + 6], 235);  // and its inside
}

TEST_P(ScreenStreamContract, StopEndsDeliveriesAtOnceAndAStoppedStreamCannotStartAgain) {
    start_machine();
    ScreenChanger changing(*driver);
    Recorder output;
    std::shared_ptr<ScreenStream> stream = started(display(0), configuration(320, 200, 60), output);
    ASSERT_TRUE(stream);
    Completion twice;
    // A second start of a running stream fails with this error and does not restart it.
    stream->start(twice.callback());
    EXPECT_EQ(twice.error(), "the stream is already running");
    ASSERT_TRUE(output.wait_samples(2));

    Completion stopped;
    stream->stop(stopped.callback());
    // Read before the completion is waited for; 150 ms later it must not have grown, so no
    // delivery follows the stop.
    const size_t count = output.count();
    EXPECT_EQ(stopped.error(), "");
    // The stop's completion runs on a thread other than the caller's.
    EXPECT_NE(stopped.thread(), std::this_thread::get_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(150)));
    EXPECT_EQ(output.count(), count);

    Completion again;
    stream->start(again.callback());
    EXPECT_EQ(again.error(), "the stream has been stopped");
}

TEST_P(ScreenStreamContract, AStreamCanBeStoppedAndDroppedFromItsOwnDelivery) {
    start_machine();
    ScreenChanger changing(*driver);
    Recorder output;
    std::shared_ptr<ScreenStream> stream =
        service->create_stream(display(0), configuration(320, 200, 60), &output);
    ASSERT_TRUE(stream->add_output(Platform::stream_output_type_t::screen));
    std::mutex mutex;
    std::shared_ptr<ScreenStream> held = stream;
    ScreenStream* const address = stream.get();
    // The first delivery stops the stream and drops held, the test's last reference, from inside
    // the delivery.
    output.on_sample([&](ScreenStream& from) {
        EXPECT_EQ(&from, address);
        from.stop(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        held.reset();
    });
    {
        // The delivery lets go of the last reference.
        std::lock_guard<std::mutex> lock(mutex);
        // While mutex is held, the delivery's reset waits; by the time it runs, stream is already
        // reset, so held is the test's only reference.
        stream->start(nullptr);
        stream.reset();
    }
    ASSERT_TRUE(output.wait_samples(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(150)));
    // Exactly one sample: the stop inside the first delivery ends the rest.
    EXPECT_EQ(output.count(), 1u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(held);
}

TEST_P(SimulatedScreen, AStreamStopsWithAnErrorWhenItsDisplayGoesOrBySwitch) {
    start_machine("320x200,320x200");
    Recorder first, second;
    std::shared_ptr<ScreenStream> a = started(display(0), configuration(320, 200, 30), first);
    std::shared_ptr<ScreenStream> b = started(display(1), configuration(320, 200, 30), second);
    ASSERT_EQ(simulation->running_streams().size(), 2u);

    // Removing a display stops its stream with this error and leaves the other running.
    ASSERT_TRUE(roles->simulation.displays->remove_display(display(1).display_id));
    ASSERT_TRUE(second.wait_error());
    EXPECT_EQ(second.errors(), std::vector<std::string>{"the display is no longer available"});
    ASSERT_EQ(simulation->running_streams().size(), 1u);

    // The switch stops every running stream with the given text.
    simulation->stop_streams_with_error("simulated failure");
    ASSERT_TRUE(first.wait_error());
    EXPECT_EQ(first.errors(), std::vector<std::string>{"simulated failure"});
    EXPECT_TRUE(simulation->running_streams().empty());
}

TEST_P(ScreenStreamContract, OnlyThe420vFormatAndTheScreenOutputAreOffered) {
    start_machine();
    Recorder output;
    stream_configuration_t other = configuration(320, 200, 30);
    other.pixel_format = 0x42475241;  // BGRA
    std::shared_ptr<ScreenStream> stream = service->create_stream(display(0), other, &output);
    // Only the screen output is offered, so adding audio fails.
    EXPECT_FALSE(stream->add_output(Platform::stream_output_type_t::audio));
    Completion completion;
    stream->start(completion.callback());
    // The unsupported format is reported through the start's completion.
    EXPECT_EQ(completion.error(), "the pixel format is not supported");
}

}  // namespace
