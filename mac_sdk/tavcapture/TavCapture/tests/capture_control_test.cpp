// test-labels: tsan
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/AVManager.h"
#include "TavCapture/HostRoles.h"
#include "TavCapture/ScreenCaptureManager.h"
#include "TavCapture/VideoDump.h"
#include "support/capture_host.h"
#include "support/encoder_output.h"
#include "support/manual_main_loop.h"
#include "test_support/eventually.h"
#include "test_support/hold_point.h"
#include "test_support/video_decoder.h"

namespace {

using CaptureControl = CaptureHostFixture;

// Reads the whole file as bytes; a missing file gives an empty vector, because the stream fails to
// open and the iterator starts at end.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// An untrusted process is prompted once at capture start, logs that accessibility is off, and
// still captures and delivers video as a trusted one would.
TEST_F(CaptureControl, CaptureStartAsksWithThePromptWhetherTheProcessIsTrustedAndGoesOnEitherWay) {
    start_host("320x200");  // the simulated machine trusts the process
    EXPECT_TRUE(system_logged("Accessibility enabled"));
    EXPECT_FALSE(system_logged("Accessibility not enabled"));
    // The simulated accessibility state comes from the host's roles; starting a trusted host shows
    // no prompt, so the count starts at zero.
    Platform::AccessibilitySimulation& accessibility = *roles->simulation.accessibility;
    EXPECT_EQ(accessibility.prompts_shown(), 0u);

    // Trust is withdrawn only after start-up, so the explicit captureStart below is what raises
    // the prompt count from 0 to 1.
    accessibility.set_trusted(false);
    EXPECT_TRUE(manager->captureStart());
    EXPECT_TRUE(system_logged("Accessibility not enabled"));
    EXPECT_EQ(accessibility.prompts_shown(), 1u);
    // Capture runs as it would trusted.
    ASSERT_EQ(set_video_params({{30, 1000}}).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(start_video({true}));
    video_message_t message;
    EXPECT_TRUE(next_video(0, message));
}

// Two displays with different records: each reply carries its own display's geometry, while codec,
// rate and bitrate come from the last record and reach both encoders.
TEST_F(CaptureControl, VideoParamsRebuildEveryDisplayAndDataStartRunsOnlyTheSwitchedOnOnes) {
    start_host("640x360,320x200@2");
    const std::vector<video_reply_t> replies =
        set_video_params({{30, 1000, false, false}, {25, 3000, true, true}});
    ASSERT_EQ(replies.size(), 2u);
    // Each record comes back with its own display's native size and origin.
    const uint32_t sizes[2][2] = {{640, 360}, {640, 400}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(replies[i].width1, sizes[i][0]);
        EXPECT_EQ(replies[i].width2, sizes[i][0]);
        EXPECT_EQ(replies[i].height1, sizes[i][1]);
        EXPECT_EQ(replies[i].height2, sizes[i][1]);
        EXPECT_EQ(replies[i].x1, i == 0 ? 0 : 640);
        EXPECT_EQ(replies[i].x2, replies[i].x1);
        EXPECT_EQ(replies[i].y1, 0);
    }
    // The last record's settings apply to every display.
    EXPECT_EQ(manager->bitrate(), 3000);
    EXPECT_EQ(manager->frameRate(), 25);
    EXPECT_TRUE(manager->isCaptureCursor());
    EXPECT_TRUE(manager->isH265());
    // One fake encoder per display, in display order, each sized to its own display but sharing
    // the last record's bitrate, frame rate and codec.
    const std::vector<std::shared_ptr<FakeEncoder>> encoders = fakes();
    ASSERT_EQ(encoders.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const FakeEncoder::config_t config = encoders[i]->config();
        EXPECT_EQ(config.width, int32_t(sizes[i][0]));
        EXPECT_EQ(config.height, int32_t(sizes[i][1]));
        EXPECT_EQ(config.bitrate, 3000);
        EXPECT_EQ(config.framerate, 25);
        EXPECT_FALSE(config.yuv444);
        EXPECT_TRUE(config.h265);
        EXPECT_TRUE((*manager->captures())[i]->captureCursor());
    }

    // Only display 0's video is switched on. Stream start is asynchronous, so the test polls until
    // exactly one stream runs.
    ASSERT_NO_FATAL_FAILURE(start_video({true, false}));
    ASSERT_TRUE(eventually([&] { return streams().running_streams().size() == 1; }));
    const std::vector<Platform::running_stream_t> running = streams().running_streams();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].display, (*manager->displayList().displays())[0]);
    const Platform::stream_configuration_t& config = running[0].configuration;
    EXPECT_EQ(config.width, 640u);
    EXPECT_EQ(config.height, 360u);
    EXPECT_TRUE(config.shows_cursor);
    EXPECT_EQ(config.pixel_format, Platform::PIXEL_FORMAT_420V);
    EXPECT_EQ(config.color_matrix, Platform::color_standard_t::itu_r_709_2);
    // The minimum frame interval is 1/25 s, taken from the frame rate of 25.
    EXPECT_EQ(config.minimum_frame_interval.value, 1);
    EXPECT_EQ(config.minimum_frame_interval.timescale, 25);
    EXPECT_EQ(config.queue_depth, 8u);
    EXPECT_FALSE(config.captures_audio);
    // Only the encoder of the switched-on display opens a session.
    EXPECT_TRUE(encoders[0]->session_open());
    EXPECT_FALSE(encoders[1]->session_open());

    // Display 0's video reaches the controller: the header first, then
    // frames numbered as the display drew them.
    video_message_t message;
    ASSERT_TRUE(next_video(0, message));
    EXPECT_TRUE(message.key);
    EXPECT_EQ(message.payload, FakeEncoder::header(640, 360, true));
    // Frame counters must rise strictly from one message to the next; the first frame has nothing
    // to compare with.
    uint32_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(next_video(0, message));
        FakeEncoder::frame_t frame;
        ASSERT_TRUE(FakeEncoder::parse_frame(message.payload.data(), message.payload.size(), frame));
        EXPECT_EQ(message.key, frame.key);
        EXPECT_NE(frame.counter, 0xFFFFFFFFu);
        if (i > 0) {
            EXPECT_GT(frame.counter, previous);
        }
        previous = frame.counter;
    }
    // The header-list update has display 0's header and an empty entry for display 1, whose
    // encoder never produced one.
    bytes_t update;
    ASSERT_TRUE(controller->wait_message(0xC4, update));
    EXPECT_EQ(parse_header_list(update), (std::vector<bytes_t>{FakeEncoder::header(640, 360, true), {}}));

    // Reading the parameters reports the cursor and codec flags as off.
    std::vector<video_params_t> read;
    ASSERT_TRUE(av().do_get_video_params(read));
    ASSERT_EQ(read.size(), 2u);
    for (const video_params_t& params : read) {
        EXPECT_EQ(params.bitrate, 3000u);
        EXPECT_EQ(params.frame_rate, 25u);
        EXPECT_EQ(params.reserved1, 0u);
        EXPECT_EQ(params.capture_cursor, 0);
        EXPECT_EQ(params.h265, 0);
    }
    // The second record reports the second display's native width of 640 and its origin x of 640.
    EXPECT_EQ(read[1].width1, 640u);
    EXPECT_EQ(read[1].x2, 640);
}

// Oversized record lists are refused without side effects, and live settings apply at once to
// running parts or are stored for the next rebuild.
TEST_F(CaptureControl, MoreRecordsThanDisplaysChangeNothingAndLiveSettingsWaitForTheRebuild) {
    start_host("320x200,320x200");
    ASSERT_EQ(set_video_params({{30, 1000}, {30, 1000}}).size(), 2u);
    const std::shared_ptr<const StreamManager::encoder_list_t> encoders = manager->encoders();
    const std::shared_ptr<const StreamManager::capture_list_t> captures = manager->captures();

    // Three zeroed records for two displays are refused, and nothing is written back into them:
    // width1 stays 0.
    std::vector<video_params_t> three(3);
    std::memset(three.data(), 0, sizeof(video_params_t) * 3);
    three[2].bitrate = 9999;
    EXPECT_FALSE(av().do_set_video_params(three));
    EXPECT_EQ(three[0].width1, 0u);
    // Three settings entries for two displays are likewise refused, and none is marked applied.
    std::vector<video_settings_t> settings(3);
    std::memset(settings.data(), 0, sizeof(video_settings_t) * 3);
    settings[0].bitrate = 9999;
    EXPECT_FALSE(av().do_set_video_settings(settings));
    EXPECT_EQ(settings[0].applied, 0);
    // The refused calls left the bitrate unchanged, and neither the encoder list nor the capture
    // list was replaced (same pointers).
    EXPECT_EQ(manager->bitrate(), 1000);
    EXPECT_EQ(manager->encoders(), encoders);
    EXPECT_EQ(manager->captures(), captures);
    // An empty settings list is accepted as a no-op.
    std::vector<video_settings_t> none;
    EXPECT_TRUE(av().do_set_video_settings(none));

    // Live settings reach the running capture and encoder of their display.
    ASSERT_NO_FATAL_FAILURE(start_video({true, false}));
    // One entry, for display 0, whose video is the only one running.
    settings.assign(1, video_settings_t{});
    settings[0].frame_rate = 12;
    settings[0].bitrate = 700;
    ASSERT_TRUE(av().do_set_video_settings(settings));
    EXPECT_EQ(settings[0].applied, 1);
    EXPECT_EQ(fakes()[0]->config().bitrate, 700);
    EXPECT_EQ(fakes()[0]->config().framerate, 12);
    // The capture stream is reconfigured asynchronously, so the new 1/12 s interval is polled for.
    EXPECT_TRUE(eventually([&] {
        const std::vector<Platform::running_stream_t> running = streams().running_streams();
        return running.size() == 1 && running[0].configuration.minimum_frame_interval.timescale == 12;
    }));

    // Without capturer or encoder they are kept for the next rebuild.
    ASSERT_TRUE(manager->captureStop());
    settings[0].frame_rate = 15;
    settings[0].bitrate = 800;
    settings[0].applied = 0;
    ASSERT_TRUE(av().do_set_video_settings(settings));
    EXPECT_EQ(settings[0].applied, 1);
    std::vector<video_params_t> empty;
    ASSERT_TRUE(av().do_set_video_params(empty));  // a rebuild with the settings as they are
    // After the rebuild, every encoder, not just display 0's, carries the stored 800 bitrate and
    // 15 fps.
    for (const std::shared_ptr<FakeEncoder>& encoder : fakes()) {
        EXPECT_EQ(encoder->config().bitrate, 800);
        EXPECT_EQ(encoder->config().framerate, 15);
    }
}

// A header from an encoder is cached per display; an update is sent only when it differs from the
// cached one, and deliveries from unknown encoders are ignored.
TEST_F(CaptureControl, ACachedHeaderIsSentAgainOnlyWhenItChanges) {
    start_host("320x200,320x200");
    ASSERT_EQ(set_video_params({{30, 1000}, {30, 1000}}).size(), 2u);
    std::vector<std::vector<unsigned char>> headers;
    // Before any encoder output, the header list holds one empty entry per display.
    ASSERT_TRUE(av().do_get_video_headers(headers));
    EXPECT_EQ(headers, (std::vector<std::vector<unsigned char>>{{}, {}}));  // one empty entry per display

    TCEncoder* second = (*manager->encoders())[1].get();
    // The two headers differ only in their last byte.
    const bytes_t a = {0, 0, 0, 1, 0x67, 1, 2, 3}, b = {0, 0, 0, 1, 0x67, 1, 2, 4};
    struct Step {
        const bytes_t* header;
        bool update;
    };
    // Steps: header a is new, so it is sent; a again matches the cache, so nothing is sent; b
    // differs, so it is sent. The update puts the header at index 1 with display 0's entry still
    // empty.
    for (const Step& step : {Step{&a, true}, Step{&a, false}, Step{&b, true}}) {
        manager->didEncoder(second, step.header->data(), int32_t(step.header->size()), true, true);
        bytes_t update;
        if (step.update) {
            ASSERT_TRUE(controller->wait_message(0xC4, update));
            EXPECT_EQ(parse_header_list(update), (std::vector<bytes_t>{{}, *step.header}));
        } else {
            // Waiting until everything queued has been sent lets the zero-timeout check prove that
            // no update was made.
            ASSERT_NO_FATAL_FAILURE(wait_for_sent());
            EXPECT_TRUE(controller->no_message(0xC4, 0));
        }
    }
    // An encoder no longer in the list is not heard.
    FakeEncoder stranger(encoderRoles(*roles));
    manager->didEncoder(&stranger, a.data(), int32_t(a.size()), true, true);
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0xC4, 0));
    ASSERT_TRUE(av().do_get_video_headers(headers));
    EXPECT_EQ(headers[1], b);
}

// Holds the host's deliveries where they have taken the encoder list and
// read the header list to send a changed header as an update: AVManager's
// callback for that list waits until released.
class HeldHeaderRead {
public:
    // Saves AVManager's current callback and installs the static trampoline in its place. held_
    // points the plain function pointer at this instance, so only one may exist at a time.
    explicit HeldHeaderRead(AVManager& av) : av_(av), original_(av.callbacks.get_video_headers) {
        held_ = this;
        av.callbacks.get_video_headers = &read;
    }
    // Releases first, so that a delivery still blocked in read can finish, then restores the saved
    // callback.
    ~HeldHeaderRead() {
        hold_.release();
        av_.callbacks.get_video_headers = original_;
        held_ = nullptr;
    }
    bool wait_entered() { return hold_.wait_arrived(); }
    void release() { hold_.release(); }

private:
    // Blocks at the hold point until released, then forwards to the saved callback, so the
    // delivery's result is the one it would have had.
    static bool read(void* user, std::vector<std::vector<unsigned char>>& headers) {
        held_->hold_.arrive();
        return held_->original_(user, headers);
    }

    // Static, because the callback is a plain function pointer and cannot carry this.
    static inline HeldHeaderRead* held_ = nullptr;
    AVManager& av_;
    bool (*const original_)(void*, std::vector<std::vector<unsigned char>>&);
    HoldPoint hold_;
};

// Nothing a replaced encoder delivers is sent once new parameters or a stop
// have replaced it: they end only once a delivery that took the list is over.
TEST_F(CaptureControl, ReplacingTheEncodersEndsOnlyOnceADeliveryThatTookThemIsOver) {
    // The content query fails, so no capturer delivers frames, and every delivery in the test is
    // the one started by hand.
    start_host("320x200");
    // No capturer delivers: the content query fails.
    streams().set_content_answer(Platform::content_answer_t::fail);
    ASSERT_EQ(set_video_params({{30, 1000}}).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(start_video({true}));
    struct Case {
        const char* name;
        std::function<void()> replace;
        // The replacement has come as far as replacing the list.
        std::function<bool()> reached;
    };
    // The "new parameters" case has reached the list swap once a new encoder has been made beyond
    // this count.
    const size_t made = encoders.count();
    const Case cases[] = {
        {"new parameters",
         [&] {
             EXPECT_EQ(set_video_params({{30, 1000}}).size(), 1u);
         },
         [&] { return encoders.count() > made; }},
        {"capture stop", [&] { EXPECT_TRUE(manager->captureStop()); },
         [&] { return system_logged("stopCapture"); }},
    };
    // Each case bumps the header's last byte, so it differs from the cached header, and the
    // delivery goes on to read the header list, where it is held.
    uint8_t version = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<const StreamManager::encoder_list_t> before = manager->encoders();
        ASSERT_EQ(before->size(), 1u);
        HeldHeaderRead held(av());
        const bytes_t header = {0, 0, 0, 1, 0x67, ++version};
        // This delivery took the current encoder list and now blocks inside the held header read.
        std::thread delivery([&] {
            manager->didEncoder((*before)[0].get(), header.data(), int32_t(header.size()), true, true);
        });
        EXPECT_TRUE(held.wait_entered());
        std::atomic<bool> replaced{false};
        std::thread replacing([&] {
            c.replace();
            replaced = true;
        });
        // The replacement gets as far as swapping the list, but it must not finish within 200 ms
        // while the delivery is still held.
        EXPECT_TRUE(eventually(c.reached));
        EXPECT_FALSE(eventually([&] { return replaced.load(); }, 200));
        // Once released, the delivery and then the replacement can end, and the manager holds a
        // new list.
        held.release();
        delivery.join();
        replacing.join();
        EXPECT_NE(manager->encoders(), before);
    }
}

// Deliveries pile up in the dump until one passes VideoDump::LIMIT; the file is written only at
// captureStop, and the next delivery after that starts a fresh dump.
TEST_F(CaptureControl, TheDumpKeepsDeliveriesUntilOnePassesTheLimitAndIsReplacedAtEachStop) {
    start_host("320x200");
    ASSERT_EQ(set_video_params({{30, 1000}}).size(), 1u);
    const std::string dump = config_folder() + "/video.h265";
    // Sizes of the deliveries in order; the first three fill the dump to its
    // limit exactly, the fourth passes it and is the last one kept.
    const size_t sizes[] = {VideoDump::LIMIT - 10, 6, 4, 5, 7, 9};
    std::vector<unsigned char> expected;
    TCEncoder* encoder = (*manager->encoders())[0].get();
    for (size_t i = 0; i < std::size(sizes); ++i) {
        // Each delivery is filled with its own byte value, so the file shows which deliveries were
        // kept.
        const std::vector<unsigned char> bytes(sizes[i], static_cast<unsigned char>('a' + i));
        manager->didEncoder(encoder, bytes.data(), int32_t(bytes.size()), false, false);
        // Running totals: LIMIT-10, then LIMIT-4, then exactly LIMIT, then LIMIT+5. The fourth
        // passes the limit and is kept; the 7- and 9-byte deliveries are dropped.
        if (i < 4) {
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
    }
    // Nothing is on disk before the stop.
    EXPECT_FALSE(std::filesystem::exists(dump));
    ASSERT_TRUE(manager->captureStop());
    EXPECT_EQ(read_file(dump), expected);

    // A stop without deliveries leaves the file; the next delivery starts a new dump.
    ASSERT_TRUE(manager->captureStop());
    // The second stop had no deliveries, so the earlier dump is still there at full size.
    EXPECT_EQ(read_file(dump).size(), expected.size());
    ASSERT_EQ(set_video_params({{30, 1000}}).size(), 1u);
    const std::vector<unsigned char> next = {1, 2, 3};
    manager->didEncoder((*manager->encoders())[0].get(), next.data(), 3, true, false);
    ASSERT_TRUE(manager->captureStop());
    EXPECT_EQ(read_file(dump), next);
    // No file whose name contains "video.h265." is left in the config folder, so replacing the
    // dump leaves no extra copies.
    for (const auto& entry : std::filesystem::directory_iterator(config_folder())) {
        EXPECT_EQ(entry.path().filename().string().find("video.h265."), std::string::npos) << entry.path();
    }
}

// A capture restart destroys the running encoders synchronously. With acceptable records it starts
// new ones; with refused records it reopens sessions on the same encoders.
TEST_F(CaptureControl, CaptureRestartEndsTheEncodersAtOnceAndStartsThemAgainEvenWithRefusedParameters) {
    ASSERT_NO_FATAL_FAILURE(start_streaming("320x200,320x200", 2, 30));
    const std::vector<std::shared_ptr<FakeEncoder>> first = fakes();

    // New parameters: the encoders end at once and new ones start with them.
    std::vector<video_params_t> params(2);
    std::memset(params.data(), 0, sizeof(video_params_t) * 2);
    params[1].frame_rate = 20;
    params[1].bitrate = 1500;
    params[1].h265 = 1;
    status_t status{};
    EXPECT_TRUE(av().do_capture_restart(params, status));
    const std::vector<std::shared_ptr<FakeEncoder>> second = fakes();
    ASSERT_EQ(second.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Each old encoder was destroyed once and synchronously, before do_capture_restart
        // returned.
        EXPECT_EQ(first[i]->sync_destroys(), 1u);
        EXPECT_NE(second[i], first[i]);
        const FakeEncoder::config_t config = second[i]->config();
        EXPECT_EQ(config.framerate, 20);
        EXPECT_EQ(config.bitrate, 1500);
        EXPECT_TRUE(config.h265);
        EXPECT_TRUE(eventually([&] { return second[i]->session_open(); }));
    }
    // The new encoders' video, with their header, reaches the controller.
    video_message_t message;
    bool new_header = false;
    // Older frames may still be queued ahead of the new header, so up to 100 messages on display 1
    // are read looking for it.
    for (int i = 0; i < 100 && !new_header; ++i) {
        ASSERT_TRUE(next_video(1, message));
        new_header = message.payload == FakeEncoder::header(320, 200, true);
    }
    EXPECT_TRUE(new_header);

    // More records than displays: the parameters are refused, yet the same
    // encoders end and start new sessions, so video goes on.
    std::vector<video_params_t> three(3);
    std::memset(three.data(), 0, sizeof(video_params_t) * 3);
    EXPECT_TRUE(av().do_capture_restart(three, status));
    // The refused restart kept the same encoder objects: no second destroy, and a second session
    // opened on each.
    EXPECT_EQ(fakes(), second);
    for (const std::shared_ptr<FakeEncoder>& encoder : second) {
        EXPECT_EQ(encoder->sync_destroys(), 1u);
        EXPECT_TRUE(eventually([&] { return encoder->sessions_opened() == 2 && encoder->session_open(); }));
    }
    // Messages sent so far are dropped, so the next video seen on each display comes from the
    // reopened sessions.
    ASSERT_NO_FATAL_FAILURE(drop_sent_so_far(0x62));
    ASSERT_TRUE(next_video(0, message));
    ASSERT_TRUE(next_video(1, message));
}

// The text of a clipboard message's payload, after its length and two header bytes.
bool next_clipboard_text(TestController& controller, std::string& text) {
    // A body shorter than 7 bytes is rejected. The text skips the first 6 bytes and also drops the
    // final byte.
    bytes_t body;
    if (!controller.wait_message(0x82, body) || body.size() < 7) {
        return false;
    }
    text.assign(body.begin() + 6, body.end() - 1);
    return true;
}

// The next cursor message of that width, skipping others.
bool next_cursor(TestController& controller, uint32_t width) {
    bytes_t body;
    cursor_message_t message;
    // Cursor messages of other widths, and unparsable ones, are skipped. The function gives false
    // once wait_message gets no further message.
    while (controller.wait_message(0x64, body)) {
        if (parse_cursor(body, message) && message.width == width) {
            return true;
        }
    }
    return false;
}

// Each poll runs once a second on the main loop.
const std::chrono::seconds POLL_INTERVAL(1);

// Returns once a poll timer still running would have run again, and the
// cursor poll it hands to its queue has ended.
::testing::AssertionResult a_poll_interval_passes(Platform::MainLoop& loop, StreamManager& manager) {
    // The loop runs timers in the order of their times: this one after any poll due before it.
    auto passed = std::make_shared<std::atomic<bool>>(false);
    // Scheduled 100 ms past one poll interval, so any poll timer due within that interval runs
    // before this one.
    loop.schedule(POLL_INTERVAL + std::chrono::milliseconds(100), false, [passed] { *passed = true; });
    if (!eventually([&] { return passed->load(); })) {
        return ::testing::AssertionFailure() << "the main loop's timer did not run";
    }
    // A cursor poll handed to the mouse queue before the marker ran may still be working; waiting
    // for the queue to finish means its output, if any, has been produced.
    manager.listenMouseQueue()->wait_until_finished();
    return ::testing::AssertionSuccess();
}

// Cursor and outgoing-clipboard polls deliver after a data start, go silent after the host's own
// captureStop, and resume after captureStart.
TEST_F(CaptureControl, TheCursorAndClipboardPollsRunOnlyFromCaptureStartToCaptureStop) {
    start_host("320x200");
    ASSERT_EQ(set_video_params({video_request_t()}).size(), 1u);
    stream_switches_t stream;
    // Only the cursor and outgoing clipboard switches are on.
    stream.cursor = stream.clip_out = true;
    ASSERT_FALSE(data_start(*controller, {stream}).empty());
    Platform::CursorSimulation& cursors = *roles->simulation.cursor;
    Platform::PasteboardSimulation& pasteboard = *roles->simulation.pasteboard;

    cursors.show(cursors.cursor(Platform::simulated_cursor_t::i_beam));
    pasteboard.copy_text("while capturing");
    std::string text;
    ASSERT_TRUE(next_clipboard_text(*controller, text));
    EXPECT_EQ(text, "while capturing");
    EXPECT_TRUE(next_cursor(*controller, 9));

    // The host's own stop: the controller stays in control, but nothing reaches it.
    ASSERT_TRUE(manager->captureStop());
    cursors.show(cursors.cursor(Platform::simulated_cursor_t::arrow));
    pasteboard.copy_text("after the stop");
    // A full interval passes, so a poll still running would have fired and its messages would have
    // been sent.
    ASSERT_TRUE(a_poll_interval_passes(*roles->main_loop, *manager));
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0x82, 0));
    EXPECT_TRUE(controller->no_message(0x64, 0));

    // captureStart alone resumes both polls, with no new data start.
    ASSERT_TRUE(manager->captureStart());
    pasteboard.copy_text("after the start");
    ASSERT_TRUE(next_clipboard_text(*controller, text));
    EXPECT_EQ(text, "after the start");
    EXPECT_TRUE(next_cursor(*controller, 12));
}

// A display that falls asleep leaves the display list without notice. Its capturer remains, but a
// data start tries a stream only for displays still listed.
TEST_F(CaptureControl, ADataStartStartsOnlyTheDisplaysStillInTheListAfterOneHasFallenAsleep) {
    start_host("320x200,320x200");
    ASSERT_EQ(set_video_params({{30, 1000}, {30, 1000}}).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(start_video({true, true}));
    ASSERT_TRUE(eventually([&] { return streams().running_streams().size() == 2; }));
    // Both streams are stopped again, so the later data start is the one under test.
    ASSERT_NO_FATAL_FAILURE(start_video({false, false}));
    ASSERT_TRUE(eventually([&] { return streams().running_streams().empty(); }));

    // Asleep, the second display leaves the list without a notice: two
    // capturers remain for one display.
    const Platform::display_id_t first = (*manager->displayList().displays())[0];
    const Platform::display_id_t second = (*manager->displayList().displays())[1];
    ASSERT_TRUE(displays().set_asleep(second, true));
    // Counts system-log lines that begin with this prefix (rfind at position 0); the test expects
    // one more per data start that attempts a start.
    const auto starts = [this] {
        const std::vector<std::string> messages = roles->simulation.system_log->messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
            return message.rfind("g_shareableContent displays count", 0) == 0;
        });
    };
    const auto before = starts();
    ASSERT_NO_FATAL_FAILURE(start_video({true, true}));
    // The empty task runs only after the tasks posted before it.
    roles->main_loop->post_and_wait([] {});  // the stream starts it posted have run
    const std::vector<Platform::running_stream_t> running = streams().running_streams();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].display, first);
    EXPECT_EQ(starts() - before, 1);  // no start tried for a display not in the list
    // Both capturers remain, although only one display is listed.
    EXPECT_EQ(manager->captures()->size(), 2u);
}

TEST_F(CaptureControl, ADisplayAddedDuringCaptureIsCapturedOnceItsVideoIsSwitchedOn) {
    ASSERT_NO_FATAL_FAILURE(start_streaming("320x200", 1, 30));
    // The new display is added while capture runs; the empty main-loop task lets the host's
    // handling of the addition finish before the records are sent.
    const Platform::display_id_t added = displays().add_display(Platform::display_spec_t{160, 100, 1.0f});
    roles->main_loop->post_and_wait([] {});
    // With the added display listed, two records are now accepted.
    ASSERT_EQ(set_video_params({{30, 1000}, {30, 1000}}).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(start_video({true, true}));
    EXPECT_TRUE(eventually([&] {
        const std::vector<Platform::running_stream_t> running = streams().running_streams();
        return std::any_of(running.begin(), running.end(),
                           [&](const Platform::running_stream_t& stream) { return stream.display == added; });
    }));
    // Earlier video is dropped, so the video on index 1 comes from the added display.
    ASSERT_NO_FATAL_FAILURE(drop_sent_so_far(0x62));
    video_message_t message;
    ASSERT_TRUE(next_video(1, message));
}

// With the host's own encoders, which take only pictures of their size.
TEST_F(CaptureControl, EachDisplaysFramesGoToItsOwnEncoder) {
    real_encoders = true;
    start_host("320x200,160x120");
    ASSERT_EQ(set_video_params({{30, 1000}, {30, 1000}}).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(start_video({true, true}));
    const uint32_t sizes[2][2] = {{320, 200}, {160, 120}};
    VideoDecoder first(false), second(false);
    VideoDecoder* decoders[2] = {&first, &second};
    std::vector<decoded_picture_t> pictures[2];
    bytes_t body;
    video_message_t message;
    // Reads video messages until each display has decoded at least one picture; an index outside 0
    // or 1 fails the test.
    while ((pictures[0].empty() || pictures[1].empty()) && controller->wait_message(0x62, body)) {
        ASSERT_TRUE(parse_video_message(body, message));
        ASSERT_LT(message.index, 2u);
        decode(*decoders[message.index], message.payload, message.key, pictures[message.index]);
    }
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_FALSE(pictures[i].empty()) << i;
        // The first decoded picture of each display has that display's own size: 320x200 and
        // 160x120.
        EXPECT_EQ(pictures[i][0].width, sizes[i][0]) << i;
        EXPECT_EQ(pictures[i][0].height, sizes[i][1]) << i;
    }
}

// A capture host on one display whose main loop runs only as the test moves it.
class ManualLoopCapture : public HostFixture {
protected:
    // The manual loop replaces the main loop before start(0), so the host's timers run only when
    // the test fires them.
    void SetUp() override {
        HostFixture::SetUp();
        use_platform("320x200");
        roles->main_loop = loop;
        write_config("");
        start(0);
        registration();
    }

    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
};

// One zeroed record and a video switch are passed straight to the manager, bypassing the
// controller.
TEST_F(ManualLoopCapture, ARefreshTimerTicksElevenTimesAThirtiethOfASecondApartThenEndsItself) {
    video_params_t params;
    std::memset(&params, 0, sizeof(params));
    ASSERT_TRUE(manager->set_video_params(&params, 1));
    std::vector<data_switch_t> switches(1);
    std::memset(switches.data(), 0, sizeof(data_switch_t));
    switches[0].video = 1;
    ASSERT_TRUE(manager->dataStart(switches));
    // A single pending timer 33333 µs away, about a thirtieth of a second.
    const std::vector<Platform::MainLoop::duration_t> refresh = {std::chrono::microseconds(33333)};
    EXPECT_EQ(loop->pending(), refresh);
    // Each fire_timers call runs the due timer once; it stays pending after ticks 1 to 10 and
    // removes itself after the eleventh.
    for (int tick = 1; tick <= 11; ++tick) {
        loop->fire_timers();
        EXPECT_EQ(loop->pending().empty(), tick == 11) << tick;
    }
}

// Capture stop and data stop, which the host takes as a capture stop.
class CaptureEnd : public CaptureHostFixture, public ::testing::WithParamInterface<bool> {};

// Bool() runs each test twice: with false for a capture stop and with true for a data stop.
INSTANTIATE_TEST_SUITE_P(ByCaptureStopAndByDataStop, CaptureEnd, ::testing::Bool());

// Either stop ends the streams and the encoders and clears the data-start switches, but keeps the
// capturers, which a later data start can run again without any video being sent.
TEST_P(CaptureEnd, EndsCaptureAndEncodingAndForgetsTheSwitches) {
    const bool through_data_stop = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_streaming("320x200,320x200", 2, 30));
    const std::vector<std::shared_ptr<FakeEncoder>> encoders = fakes();
    if (through_data_stop) {
        // The data stop is handled asynchronously, so the test waits for its log line before
        // checking.
        data_stop(*controller, {stream_switches_t{}});
        EXPECT_TRUE(eventually([&] { return system_logged("data_stop"); }));
    } else {
        capture_stop_t record{};
        EXPECT_TRUE(av().do_capture_stop(record));
    }
    EXPECT_TRUE(system_logged("stopCapture"));
    EXPECT_TRUE(streams().running_streams().empty());
    EXPECT_TRUE(manager->encoders()->empty());
    EXPECT_TRUE(manager->dataStartSwitches()->empty());
    EXPECT_EQ(manager->captures()->size(), 2u);  // kept
    for (const std::shared_ptr<FakeEncoder>& encoder : encoders) {
        EXPECT_FALSE(encoder->session_open());
        // Each encoder was destroyed exactly once, and its session is closed.
        EXPECT_EQ(encoder->destroys(), 1u);
    }
    // A data start now runs the capturers again, but without encoders nothing is sent.
    ASSERT_NO_FATAL_FAILURE(start_video({true, true}));
    ASSERT_NO_FATAL_FAILURE(drop_sent_so_far(0x62));
    EXPECT_TRUE(eventually([&] { return streams().running_streams().size() == 2; }));
    // The capturers run again, yet no video message arrives within 500 ms because no encoders
    // exist.
    EXPECT_TRUE(controller->no_message(0x62, 500));
}

// Both capturers share one content query. ScreenCaptureManager::resetCaprture forces a new one,
// and after a failed query the next data start queries again.
TEST_F(CaptureControl, CapturersShareOneContentQueryUntilItIsResetAndAFailedQueryIsRetried) {
    start_host("320x200,320x200");
    ASSERT_EQ(set_video_params({{30, 1000}, {30, 1000}}).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(start_video({true, true}));
    EXPECT_EQ(streams().content_query_count(), 1u);
    EXPECT_TRUE(eventually([&] { return streams().running_streams().size() == 2; }));

    ASSERT_NO_FATAL_FAILURE(start_video({false, true}));  // a running capturer is not started again
    ASSERT_NO_FATAL_FAILURE(start_video({true, true}));
    EXPECT_EQ(streams().content_query_count(), 1u);
    EXPECT_TRUE(eventually([&] { return streams().running_streams().size() == 2; }));

    streams().set_content_answer(Platform::content_answer_t::fail);
    // After the reset and the stopped streams, the next start issues a second query, which fails,
    // so no stream runs.
    ScreenCaptureManager::resetCaprture();
    ASSERT_NO_FATAL_FAILURE(start_video({false, false}));
    ASSERT_NO_FATAL_FAILURE(start_video({true, false}));
    EXPECT_EQ(streams().content_query_count(), 2u);
    // The empty task lets the failed start's posted work finish before the check.
    roles->main_loop->post_and_wait([] {});
    EXPECT_TRUE(streams().running_streams().empty());
    EXPECT_TRUE(system_logged(
        "getShareableContentExcludingDesktopWindows error = the screen content cannot be read"));

    // With answers restored, the failed query is retried as the third query, and the stream starts
    // without error.
    streams().set_content_answer(Platform::content_answer_t::answer);
    ASSERT_NO_FATAL_FAILURE(start_video({true, false}));
    EXPECT_EQ(streams().content_query_count(), 3u);
    EXPECT_TRUE(eventually([&] { return streams().running_streams().size() == 1; }));
    EXPECT_TRUE(system_logged("getShareableContentExcludingDesktopWindows error = (null)"));
    EXPECT_TRUE(
        eventually([&] { return system_logged("startCaptureWithCompletionHandler error = (null)"); }));
}

// A content query that never answers makes the host terminate with status 0, running exit
// handlers, no sooner than CONTENT_TIMEOUT after the start.
TEST_F(CaptureControl, AContentQueryWithoutAnswerEndsTheProcessAfterThreeSeconds) {
    start_host("320x200", "never");
    ASSERT_EQ(set_video_params({{30, 1000}}).size(), 1u);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start_video({true}));
    // Waits for exactly one terminate call.
    ASSERT_TRUE(terminate.wait_for(1));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, ScreenCaptureManager::CONTENT_TIMEOUT);
    EXPECT_EQ(terminate.calls()[0].status, 0);
    EXPECT_TRUE(terminate.calls()[0].run_exit_handlers);
    EXPECT_TRUE(run_logged("[SCShareableContent getShareableContentExcludingDesktopWindows] timeout"));
    EXPECT_TRUE(streams().running_streams().empty());
}

// Encoders are rebuilt from three directions while frames, encoder output and
// the controller's traffic flow.
TEST_F(CaptureControl, EncodersAreRebuiltWhileFramesAndOutputFlow) {
    // Two displays at 60 fps, with the second at scale 2.
    ASSERT_NO_FATAL_FAILURE(start_streaming("160x100,160x100@2", 2, 60));

    std::atomic<bool> stop{false};
    // Runs the copied work every 20 ms on its own thread until stop is set. stop is shared by
    // reference, the work by value.
    auto repeat = [&stop](auto work) {
        return std::thread([&stop, work] {
            while (!stop) {
                work();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    };
    std::vector<std::thread> threads;
    // The four threads: two-record parameter sets, one-record capture restarts, mode-change
    // notices for display 1, and live settings with header reads.
    threads.push_back(repeat([this] {
        std::vector<video_params_t> params(2);
        std::memset(params.data(), 0, sizeof(video_params_t) * 2);
        params[1].frame_rate = 60;
        av().do_set_video_params(params);
    }));
    threads.push_back(repeat([this] {
        std::vector<video_params_t> params(1);
        std::memset(params.data(), 0, sizeof(video_params_t));
        params[0].frame_rate = 50;
        status_t status{};
        av().do_capture_restart(params, status);
    }));
    threads.push_back(repeat(
        [this] { displays().notify((*manager->displayList().displays())[1], Platform::DISPLAY_SET_MODE); }));
    threads.push_back(repeat([this] {
        std::vector<video_settings_t> settings(1);
        std::memset(settings.data(), 0, sizeof(video_settings_t));
        settings[0].frame_rate = 40;
        settings[0].bitrate = 900;
        av().do_set_video_settings(settings);
        std::vector<std::vector<unsigned char>> headers;
        av().do_get_video_headers(headers);
    }));
    // The rebuilds contend for two seconds, then every thread is stopped and joined.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Work the threads posted to the main loop has run before video is checked.
    roles->main_loop->post_and_wait([] {});

    // Video still flows once the storm is over.
    ASSERT_NO_FATAL_FAILURE(drop_sent_so_far(0x62));
    video_message_t message;
    ASSERT_TRUE(next_video(1, message));
    // After the storm both displays have an encoder, and both streams run again.
    EXPECT_EQ(manager->encoders()->size(), 2u);
    EXPECT_TRUE(eventually([&] { return streams().running_streams().size() == 2; }));
}

}  // namespace
