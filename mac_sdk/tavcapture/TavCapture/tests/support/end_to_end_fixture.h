#ifndef TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_END_TO_END_FIXTURE_H
#define TAVCAPTURE_TAVCAPTURE_TESTS_SUPPORT_END_TO_END_FIXTURE_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_host.h"
#include "test_support/host_process.h"
#include "test_support/audio_decoder.h"
#include "test_support/controller_steps.h"
#include "test_support/video_decoder.h"

// A clipboard message's body: the payload's length, then text with no
// compression.
bytes_t clipboard_text(const std::string& text);

// The host executable as its own process and a controller in control of it
// over raw TCP: what a controller does and sees, step by step.
class EndToEndFixture : public ::testing::Test {
protected:
    // The limit of a wait for what must happen, before scaling for the build.
    static constexpr int DEADLINE_MS = MUST_HAPPEN_MS;

    // Starts the host with these displays and variables (see HostProcess),
    // logs a controller in and starts the capture; the display's video is
    // expected to come at width x height.
    void start(const std::string& displays, const std::map<std::string, std::string>& environment,
               uint32_t width, uint32_t height);

    // Sets the display's video parameters, with the pointer drawn, and
    // switches every stream on.
    void stream(bool h265);
    // Decodes display 0's video until a picture satisfies the predicate;
    // the first message must be a key frame.
    bool watch(VideoDecoder& decoder, const std::function<bool(const decoded_picture_t&)>& wanted);
    // Stops display 0's video and drops what the host sent of it: the
    // video of the next stream() starts afresh.
    void stop_video();

    bool input(const bytes_t& record);
    // Decodes the next `count` sound packets; false when one does not come
    // or does not decode.
    ::testing::AssertionResult hear(AudioDecoder& audio, int count);
    // The next cursor message that carries an image.
    ::testing::AssertionResult next_cursor_image(cursor_message_t& cursor);
    // The text of the next clipboard message, up to its NUL.
    std::string next_clipboard();

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<TestController> controller;

private:
    uint32_t width_ = 0, height_ = 0;
    bool keyed_ = false;
    bytes_t header_;
};

#endif
