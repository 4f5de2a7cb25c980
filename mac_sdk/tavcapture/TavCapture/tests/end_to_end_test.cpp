// The host executable as its own process on the simulated machine, a fake
// local service in this process and controllers over raw TCP: what a
// controller sees of video, input, sound, cursor and clipboard, and how the
// process reports controllers and ends.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_devices.h"
#include "platform/frame_counter.h"
#include "platform/simulation.h"
#include "support/end_to_end_fixture.h"
#include "support/input_records.h"

namespace {

const uint32_t WIDTH = 640, HEIGHT = 360;

// Whether the pointer's mark (a white square in a black frame, 12 pixels a
// side) has its top-left corner at x, y: the bands behind it never change
// that fast across a few pixels.
bool shows_pointer_at(const decoded_picture_t& picture, uint32_t x, uint32_t y) {
    auto luma = [&](uint32_t dx, uint32_t dy) {
        return picture.luma[(y + dy) * picture.bytes_per_row + x + dx];
    };
    return luma(1, 6) < 70 && luma(6, 1) < 70 && luma(6, 6) > 180 && luma(10, 6) < 70;
}

// The pictures in a start-code stream: its slices that begin a picture
// (H.264: first_mb_in_slice 0; HEVC: first_slice_segment_in_pic_flag).
size_t pictures_in(const std::string& stream, bool hevc) {
    size_t pictures = 0;
    for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos && at + 5 < stream.size();
         at = stream.find(std::string("\0\0\1", 3), at + 3)) {
        const uint8_t header = uint8_t(stream[at + 3]);
        const int type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
        const bool slice = hevc ? type <= 21 : type == 1 || type == 5;
        const uint8_t first_bits = uint8_t(stream[at + (hevc ? 5 : 4)]);
        pictures += slice && (first_bits & 0x80) != 0 ? 1 : 0;
    }
    return pictures;
}

records::modifiers_t command() {
    records::modifiers_t modifiers;
    modifiers.command = 1;
    return modifiers;
}

class EndToEnd : public EndToEndFixture {
protected:
    void SetUp() override { start(std::to_string(WIDTH) + "x" + std::to_string(HEIGHT), {}, WIDTH, HEIGHT); }

    // Sends an absolute move to that point of the display and waits for the
    // decoded video to show the pointer there.
    ::testing::AssertionResult pointer_moves_to(VideoDecoder& decoder, uint16_t x, uint16_t y) {
        if (!input(records::move(0, x, y, 0, 0))) {
            return ::testing::AssertionFailure() << "the move was not sent";
        }
        const uint32_t px = uint32_t(x / 65535.0 * WIDTH - 0.5), py = uint32_t(y / 65535.0 * HEIGHT - 0.5);
        if (!watch(decoder,
                   [&](const decoded_picture_t& picture) { return shows_pointer_at(picture, px, py); })) {
            return ::testing::AssertionFailure() << "no picture shows the pointer at " << px << ", " << py;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(EndToEnd, BothCodecsCarryTheFrameCounterAndThePointerGoesWhereInputPutsIt) {
    for (bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "HEVC" : "H.264");
        ASSERT_NO_FATAL_FAILURE(stream(h265));
        VideoDecoder decoder(h265);
        std::vector<uint32_t> counters;
        ASSERT_TRUE(watch(decoder, [&](const decoded_picture_t& picture) {
            EXPECT_EQ(picture.width, WIDTH);
            EXPECT_EQ(picture.height, HEIGHT);
            uint32_t counter = 0;
            EXPECT_TRUE(Platform::read_frame_counter(picture.luma.data(), picture.bytes_per_row,
                                                     picture.width, picture.height, counter));
            EXPECT_TRUE(counters.empty() || counter > counters.back()) << counter;
            counters.push_back(counter);
            return counters.size() == 10;
        }));
        EXPECT_TRUE(pointer_moves_to(decoder, 16384, 16384));
        EXPECT_TRUE(pointer_moves_to(decoder, 49152, 40000));
        ASSERT_NO_FATAL_FAILURE(stop_video());
    }
}

TEST_F(EndToEnd, TheToneTheCursorAndClipboardTextBothWays) {
    ASSERT_NO_FATAL_FAILURE(stream(false));

    AudioDecoder audio;
    ASSERT_TRUE(hear(audio, 64));
    for (unsigned channel = 0; channel < 2; ++channel) {
        const tone_t tone =
            measure_tone(audio.samples(), 2, channel, 3840, 9600, Platform::AudioDeviceSimulation::TONE_HZ);
        EXPECT_GT(tone.share, 0.8) << "channel " << channel;
        EXPECT_GT(tone.rms, 5000) << "channel " << channel;
    }

    cursor_message_t cursor;
    ASSERT_TRUE(next_cursor_image(cursor));
    EXPECT_EQ(cursor.data_size, cursor.png.size());
    std::vector<uint8_t> rgba;
    EXPECT_TRUE(decodes_to(cursor.png, cursor.width, cursor.height, rgba));
    EXPECT_GT(cursor.width * cursor.height, 0u);

    // Text typed on the host and copied there reaches the controller; the
    // controller's text pasted there comes back with the next copy.
    ASSERT_TRUE(input(records::text("typed on the h\xC3\xB4st, ")));
    ASSERT_TRUE(input(records::key(1, 8, command())));
    EXPECT_EQ(next_clipboard(), "typed on the h\xC3\xB4st, ");
    ASSERT_TRUE(controller->send(0x82, clipboard_text("from the controller")));
    ASSERT_TRUE(input(records::key(1, 9, command())));
    ASSERT_TRUE(input(records::key(1, 8, command())));
    EXPECT_EQ(next_clipboard(), "typed on the h\xC3\xB4st, from the controller");
}

TEST_F(EndToEnd, TheServiceHearsTheControllerCountAndClosingItsLinkEndsTheProcess) {
    std::unique_ptr<TestController> second = logged_in_controller(host->port);
    ASSERT_TRUE(second);
    ASSERT_EQ(capture_start(*second), 1);
    EXPECT_EQ(reported_counts(host->service, 1), std::vector<int>{2});
    second.reset();
    EXPECT_EQ(reported_counts(host->service, 1), std::vector<int>{1});

    host->service.close_link();
    EXPECT_EQ(host->process->wait_exit(DEADLINE_MS), 0) << host->process->output();
    EXPECT_TRUE(controller->wait_closed(DEADLINE_MS));
}

TEST_F(EndToEnd, TheCommandLineControllerSavesAStreamThatPlays) {
    controller.reset();  // the tool takes control on its own
    EXPECT_EQ(reported_counts(host->service, 1), std::vector<int>{0});
    struct Case {
        std::string codec;
        bool to_standard_output;
    };
    for (const Case& c : {Case{"h264", false}, Case{"hevc", false}, Case{"h264", true}}) {
        SCOPED_TRACE(c.codec + (c.to_standard_output ? " to standard output" : ""));
        const std::string file = host->home.file((c.to_standard_output ? "piped." : "stream.") + c.codec);
        std::vector<std::string> command({TAVRINE_CONTROLLER_BINARY, "--port", std::to_string(host->port),
                                          "--seconds", "4", "--codec", c.codec, "--output", file});
        if (c.to_standard_output) {
            // The shell sends standard output to the file: only standard error is collected.
            command.back() = "-";
            command.insert(command.begin(),
                           {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", file});
        }
        ChildProcess tool(command);
        ASSERT_EQ(tool.wait_exit(DEADLINE_MS), 0) << tool.output();
        const std::string said = tool.output();
        EXPECT_NE(said.find("display 0: 640x360"), std::string::npos) << said;
        EXPECT_NE(said.find("saved to " + (c.to_standard_output ? "standard output" : file)),
                  std::string::npos)
            << said;
        std::ifstream saved(file, std::ios::binary);
        const std::string stream{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
        EXPECT_EQ(stream.compare(0, 4, std::string("\0\0\0\1", 4)), 0);
        EXPECT_EQ(stream.find("saved to"), std::string::npos);

        ChildProcess probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                            "default=noprint_wrappers=1", file});
        ASSERT_EQ(probe.wait_exit(DEADLINE_MS), 0) << probe.output();
        const std::string shown = probe.output();
        EXPECT_NE(shown.find("codec_name=" + c.codec), std::string::npos) << shown;
        EXPECT_NE(shown.find("width=640\nheight=360"), std::string::npos) << shown;
        // Every picture saved plays; how many arrive in the time depends on
        // how busy the machine is, but always more than the first.
        const size_t frames = shown.find("nb_read_frames=");
        ASSERT_NE(frames, std::string::npos) << shown;
        const size_t saved_pictures = pictures_in(stream, c.codec == "hevc");
        EXPECT_GE(saved_pictures, 2u) << said;
        // Each message but a key one (which may hold parameter sets alone) is a picture.
        const size_t report = said.find("received ");
        ASSERT_NE(report, std::string::npos) << said;
        size_t messages = 0, keys = 0;
        ASSERT_EQ(
            std::sscanf(said.c_str() + report, "received %zu video messages (%zu key)", &messages, &keys), 2)
            << said;
        EXPECT_GE(saved_pictures, messages - keys) << said;
        EXPECT_EQ(size_t(std::stoi(shown.substr(frames + 15))), saved_pictures) << shown << said;
    }

    // Refusals: what the tool cannot use, and a port nobody listens at.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--seconds", "2"},
                                                      {"--port", "0"},
                                                      {"--port", "1", "--codec", "vp9"},
                                                      {"--port", "1", "--seconds"},
                                                      {"--port", "1", "--colour", "red"}}) {
        std::vector<std::string> command{TAVRINE_CONTROLLER_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ChildProcess tool(command);
        EXPECT_EQ(tool.wait_exit(DEADLINE_MS), 2) << tool.output();
        EXPECT_NE(tool.output().find("usage:"), std::string::npos);
    }
    ChildProcess unreachable({TAVRINE_CONTROLLER_BINARY, "--port", std::to_string(free_port())});
    EXPECT_EQ(unreachable.wait_exit(DEADLINE_MS), 1);
    EXPECT_NE(unreachable.output().find("cannot connect"), std::string::npos) << unreachable.output();
}

}  // namespace
