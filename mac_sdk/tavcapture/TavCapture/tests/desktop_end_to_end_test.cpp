// The host executable on a desktop, here an X server and a sound server of
// the test's own, with a controller over raw TCP: what the controller sees
// of the screen, the cursor, the clipboard and the sound, and what its input
// does on the X server.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/end_to_end_fixture.h"
#include "support/input_records.h"
#include "test_support/eventually.h"
#include "test_support/private_pulse_server.h"
#include "test_support/private_x_server.h"

// Xlib last: its macros clash with names in the headers above.
#include "platform/testing/clipboard_clients.h"
#include "platform/testing/desktop_peers.h"
#include "platform/testing/input_window.h"

namespace {

const uint32_t WIDTH = 640, HEIGHT = 360;
const double TONE_HZ = 880.0;
const int FRAME_RATE = TonePlayer::FRAME_RATE;

// The frequency between 200 Hz and 4 kHz that holds the largest share of
// one channel's power, in steps of half the resolution of `frames`.
double dominant_frequency(const std::vector<int16_t>& interleaved, size_t first, size_t frames) {
    const double step = FRAME_RATE / double(frames) / 2;
    double best = 0, best_share = -1;
    for (double frequency = 200; frequency <= 4000; frequency += step) {
        const double share = measure_tone(interleaved, 2, 0, first, frames, frequency).share;
        if (share > best_share) {
            best = frequency;
            best_share = share;
        }
    }
    return best;
}

class DesktopEndToEnd : public EndToEndFixture {
protected:
    void SetUp() override {
        x_server =
            std::make_unique<PrivateXServer>(std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "x24");
        ASSERT_TRUE(x_server->started())
            << "no private X server for the desktop backend: " << x_server->error();
        sound_server = std::make_unique<PrivatePulseServer>(
            std::vector<std::string>{"module-null-sink sink_name=speakers"});
        ASSERT_TRUE(sound_server->started())
            << "no private PulseAudio server for the desktop backend: " << sound_server->error();
        // A red window across the screen, below the input window.
        backdrop = std::make_unique<Backdrop>(x_server->name(), WIDTH, HEIGHT, 0xFF0000);
        ASSERT_TRUE(backdrop->open());
        window = std::make_unique<InputWindow>(x_server->name());
        ASSERT_NE(window->display(), nullptr);
        ASSERT_NO_FATAL_FAILURE(start("",
                                      {{"TAVRINE_PLATFORM", "desktop"},
                                       {"DISPLAY", x_server->name()},
                                       {"PULSE_SERVER", sound_server->server()}},
                                      WIDTH, HEIGHT));
        ASSERT_NO_FATAL_FAILURE(stream(false));
    }

    std::unique_ptr<PrivateXServer> x_server;
    std::unique_ptr<PrivatePulseServer> sound_server;
    std::unique_ptr<Backdrop> backdrop;
    std::unique_ptr<InputWindow> window;
};

TEST_F(DesktopEndToEnd, TheRedWindowIsDecodedRed) {
    // Beside the input window, which covers the middle: red in BT.709 video
    // range has a luma of 63, the black root 16.
    VideoDecoder decoder(false);
    uint32_t luma = 0;
    EXPECT_TRUE(watch(decoder,
                      [&](const decoded_picture_t& picture) {
                          EXPECT_EQ(picture.width, WIDTH);
                          EXPECT_EQ(picture.height, HEIGHT);
                          uint64_t sum = 0;
                          for (uint32_t y = 20; y < 80; ++y) {
                              for (uint32_t x = 540; x < 620; ++x) {
                                  sum += picture.luma[y * picture.bytes_per_row + x];
                              }
                          }
                          luma = uint32_t(sum / (60 * 80));
                          return luma > 53 && luma < 73;
                      }))
        << "last luma " << luma;
}

TEST_F(DesktopEndToEnd, AStillScreenSendsNothingUntilItChangesOrItsEncoderIsMadeAnew) {
    VideoDecoder decoder(false);
    ASSERT_TRUE(watch(decoder, [](const decoded_picture_t&) { return true; }));
    // Nothing changes: what was on its way arrives, then nothing more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(10000));
    while (!controller->no_message(0x62, 1500)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "video keeps coming from a still screen";
    }

    backdrop->paint(0x0000FF);  // blue: luma 32
    EXPECT_TRUE(watch(decoder, [](const decoded_picture_t& picture) {
        return std::abs(int(picture.luma[50 * picture.bytes_per_row + 580]) - 32) <= 4;
    }));

    // Switched off, then on with new video parameters: the new encoders
    // start from a key frame of the still screen.
    ASSERT_NO_FATAL_FAILURE(stop_video());
    ASSERT_NO_FATAL_FAILURE(stream(false));
    bytes_t body;
    video_message_t message;
    ASSERT_TRUE(controller->wait_message(0x62, body, DEADLINE_MS));
    ASSERT_TRUE(parse_video_message(body, message));
    EXPECT_TRUE(message.key);
}

TEST_F(DesktopEndToEnd, InputMovesThePointerClicksAndTypesInTheWindow) {
    const uint16_t x = 30720, y = 40000;  // inside the input window
    const int px = int(x / 65535.0 * WIDTH - 0.5), py = int(y / 65535.0 * HEIGHT - 0.5);
    ASSERT_TRUE(input(records::move(0, x, y, 0, 0)));
    EXPECT_TRUE(eventually([&] { return window->pointer() == std::make_pair(px, py); }, DEADLINE_MS))
        << window->pointer().first << ", " << window->pointer().second;

    ASSERT_TRUE(input(records::button(1, 1)));
    ASSERT_TRUE(input(records::button(0, 1)));
    std::vector<seen_t> seen;
    ASSERT_TRUE(window->read_until({ButtonRelease, 1}, seen, scaled_ms(DEADLINE_MS)));
    EXPECT_EQ(seen, (std::vector<seen_t>{{ButtonPress, 1}, {ButtonRelease, 1}}));

    // Text, then Escape as the end marker.
    ASSERT_TRUE(input(records::text("tZ\xC3\xA9")));
    ASSERT_TRUE(input(records::key(1, 0x35)));
    ASSERT_TRUE(input(records::key(0, 0x35)));
    seen.clear();
    ASSERT_TRUE(window->read_until({KeyRelease, XK_Escape}, seen, scaled_ms(DEADLINE_MS)));
    std::vector<unsigned long> pressed;
    for (const seen_t& event : seen) {
        if (event.type == KeyPress) {
            pressed.push_back(event.detail);
        }
    }
    EXPECT_EQ(pressed, (std::vector<unsigned long>{XK_t, XK_Z, XK_eacute, XK_Escape}));
}

TEST_F(DesktopEndToEnd, ClipboardTextPassesBothWaysWithAnotherClient) {
    Reader reader(x_server->name());
    const std::string theirs = "copied by an X client, \xE2\x82\xAC 5";
    const std::string ours = "from the controller, h\xC3\xB4st";
    ASSERT_TRUE(controller->send(0x82, clipboard_text(ours)));
    std::string pasted;
    EXPECT_TRUE(eventually(
        [&] {
            bool increments = false;
            return reader.paste_text(pasted, increments) && pasted == ours;
        },
        DEADLINE_MS))
        << pasted;

    Owner owner(x_server->name(), theirs);
    EXPECT_EQ(next_clipboard(), theirs);
}

TEST_F(DesktopEndToEnd, ACursorChangeReachesTheControllerAsAPng) {
    cursor_message_t cursor;
    ASSERT_TRUE(next_cursor_image(cursor));  // the root window's cursor

    // A red 24 x 20 cursor with its hot spot at (5, 7), for every window.
    show_red_cursor(*window, 24, 20, 5, 7);

    while (cursor.width != 24 || cursor.height != 20) {
        ASSERT_TRUE(next_cursor_image(cursor)) << "the new cursor was not sent";
    }
    EXPECT_EQ(cursor.x_hotspot, 5u);
    EXPECT_EQ(cursor.y_hotspot, 7u);
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(decodes_to(cursor.png, 24, 20, rgba));
    EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST_F(DesktopEndToEnd, AToneIntoTheDefaultSinkArrivesAsOpusAtItsFrequency) {
    TonePlayer tone(sound_server->server(), TONE_HZ);
    // The sound server may take seconds to deliver and to settle the pitch:
    // each tenth of a second heard is looked at until one holds the tone.
    const size_t window_frames = FRAME_RATE / 10;
    AudioDecoder audio;
    double heard = 0;
    for (size_t first = 0; first < size_t(FRAME_RATE) * 30; first += window_frames) {
        while (audio.samples().size() < (first + window_frames) * 2) {
            ASSERT_TRUE(hear(audio, 1));
        }
        if (measure_tone(audio.samples(), 2, 0, first, window_frames, TONE_HZ).rms < 1000) {
            continue;
        }
        heard = dominant_frequency(audio.samples(), first, window_frames);
        if (std::abs(heard - TONE_HZ) < TONE_HZ * 0.05) {
            break;
        }
    }
    EXPECT_NEAR(heard, TONE_HZ, TONE_HZ * 0.05);
    EXPECT_FALSE(tone.failed());
}

}  // namespace
