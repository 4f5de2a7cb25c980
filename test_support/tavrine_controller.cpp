// A controller on the command line: connects to a capture host over raw TCP,
// logs in, takes control, receives one display's video for a while and saves
// it as an elementary stream (H.264 or HEVC in start-code form) that players
// such as ffplay read. With "--output -" the stream goes to standard output
// as it arrives, for a player to show live, and the tool's messages to
// standard error.
//
//   tavrine_controller --port PORT [--host ADDRESS] [--credential TEXT]
//                      [--seconds N] [--codec h264|hevc] [--display INDEX]
//                      [--output FILE|-]

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "test_support/controller_steps.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every option has a default except port, whose 0 marks it as not given; parse rejects that.
struct options_t {
    std::string host = "127.0.0.1";
    unsigned long port = 0;
    std::string credential;
    unsigned long seconds = 10;
    bool h265 = false;
    unsigned long display = 0;
    // Replaced in parse by the codec's default name unless --output was given.
    std::string output = "tavrine.h264";
};

// The output that names standard output.
const char* const STANDARD_OUTPUT = "-";

int usage(const char* problem) {
    std::fprintf(stderr,
                 "%s\n"
                 "usage: tavrine_controller --port PORT [--host ADDRESS] [--credential TEXT]\n"
                 "                          [--seconds N] [--codec h264|hevc] [--display INDEX]\n"
                 "                          [--output FILE|-]\n",
                 problem);
    // Exit status 2 marks bad arguments; fail uses 1 for a run that went wrong.
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "tavrine_controller: %s\n", message.c_str());
    return 1;
}

// A whole decimal number within [low, high].
bool number(const std::string& text, unsigned long low, unsigned long high, unsigned long& value) {
    char* end = nullptr;
    // strtoul sets errno only on overflow, so it is cleared first.
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 10);
    // strtoul accepts a minus sign and wraps the value, so "-1" would become the largest unsigned
    // long; the '-' check rejects it, and *end == '\0' rejects trailing text such as "12x".
    return !text.empty() && text[0] != '-' && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Empty when the arguments are good, else what is wrong.
std::string parse(int argc, char** argv, options_t& options) {
    bool output_given = false;
    // Options come as name-value pairs, so i steps by 2; a repeated option keeps its last value.
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        const std::string value = argv[i + 1];
        if (name == "--host") {
            options.host = value;
        } else if (name == "--port") {
            if (!number(value, 1, 65535, options.port)) {
                return "the port must be 1 to 65535";
            }
        } else if (name == "--credential") {
            options.credential = value;
        } else if (name == "--seconds") {
            if (!number(value, 1, 86400, options.seconds)) {
                return "the seconds must be 1 to 86400";
            }
        } else if (name == "--codec") {
            if (value != "h264" && value != "hevc") {
                return "the codec is h264 or hevc";
            }
            options.h265 = value == "hevc";
        } else if (name == "--display") {
            if (!number(value, 0, 31, options.display)) {
                return "the display index must be 0 to 31";
            }
        } else if (name == "--output") {
            options.output = value;
            output_given = true;
        } else {
            return "unknown option " + name;
        }
    }
    if (options.port == 0) {
        return "--port is required";
    }
    // Chosen after the loop, so --codec hevc picks tavrine.h265 wherever it appears on the command
    // line.
    if (!output_given) {
        options.output = options.h265 ? "tavrine.h265" : "tavrine.h264";
    }
    return std::string();
}

int run(const options_t& options) {
    const bool to_standard_output = options.output == STANDARD_OUTPUT;
    // Standard output carries nothing but the stream when it carries it.
    std::FILE* const report = to_standard_output ? stderr : stdout;
    const std::string where = options.host + ":" + std::to_string(options.port);
    std::unique_ptr<TestController> controller =
        TestController::connect_raw_tcp(options.host, static_cast<unsigned short>(options.port));
    if (!controller) {
        return fail("cannot connect to " + where);
    }
    // login gives 0 when either the key exchange or the authentication fails.
    const uint32_t access_key = controller->login(options.credential);
    if (access_key == 0) {
        return fail("the host refused the login at " + where);
    }
    if (!open_channels(*controller, access_key)) {
        return fail("the host refused a channel");
    }
    const int started = capture_start(*controller);
    // Only 1 counts as a started capture; any other result is printed in the message.
    if (started != 1) {
        return fail("the host refused capture start (result " + std::to_string(started) + ")");
    }
    const uint32_t display = static_cast<uint32_t>(options.display);
    video_request_t request;
    request.h265 = options.h265;
    bytes_t reply;
    // Sends one identical request for each display from 0 to the chosen one, so the reply covers
    // the chosen index; for example, --display 2 sends three records.
    if (!controller->send(0x45, video_records(std::vector<video_request_t>(display + 1, request))) ||
        !controller->wait_message(0x45, reply)) {
        return fail("no answer to the video parameters");
    }
    const std::vector<video_reply_t> displays = video_replies(reply);
    if (display >= displays.size()) {
        return fail("the host has no display " + std::to_string(display));
    }
    std::fprintf(report, "display %u: %ux%u, %s\n", display, displays[display].width1,
                 displays[display].height1, options.h265 ? "HEVC" : "H.264");
    // Every display up to the chosen one is listed with its index, but only the chosen one has
    // video switched on.
    std::vector<stream_switches_t> streams(display + 1);
    for (uint32_t i = 0; i <= display; ++i) {
        streams[i].index = i;
    }
    streams[display].video = true;
    if (data_start(*controller, streams).empty()) {
        return fail("no answer to data start");
    }

    std::ofstream file;
    if (!to_standard_output) {
        file.open(options.output, std::ios::binary | std::ios::trunc);
    }
    std::ostream& stream = to_standard_output ? std::cout : file;
    const std::string target = to_standard_output ? "standard output" : options.output;
    // A file that failed to open leaves the stream in a failed state.
    if (!stream) {
        return fail("cannot write " + target);
    }
    size_t messages = 0, keys = 0, bytes = 0;
    const auto end = Clock::now() + std::chrono::seconds(options.seconds);
    // Runs until the given seconds have passed on the steady clock, however many messages arrive.
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        // Milliseconds left, plus one so that a remainder under a millisecond still waits instead
        // of truncating to 0; for example, 0.4 ms left gives 1.
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
        bytes_t body;
        video_message_t message;
        if (!controller->wait_message(0x62, body, left)) {
            // A timeout of 0 only checks whether the connection is already closed; otherwise the
            // loop waits again.
            if (controller->wait_closed(0)) {
                return fail("the host closed the connection");
            }
            continue;
        }
        // Malformed messages and video for other displays are dropped without being counted.
        if (!parse_video_message(body, message) || message.index != display) {
            continue;
        }
        // Each message as it arrives, so a player shows it at once.
        stream.write(reinterpret_cast<const char*>(message.payload.data()),
                     std::streamsize(message.payload.size()));
        stream.flush();
        ++messages;
        keys += message.key ? 1 : 0;
        bytes += message.payload.size();
    }
    // Closing flushes the file before capture is stopped and the summary is printed.
    if (!to_standard_output) {
        file.close();
    }
    // The results of the stop requests are not checked; the run ends either way.
    data_stop(*controller, streams);
    capture_stop(*controller);
    std::fprintf(report, "received %zu video messages (%zu key), %zu bytes in %lu s; saved to %s\n", messages,
                 keys, bytes, options.seconds, target.c_str());
    // A failed write sets the stream's failure state, which is checked once here rather than after
    // each write.
    if (!stream) {
        return fail("writing " + target + " failed");
    }
    // Zero video messages counts as a failure even when every earlier step succeeded.
    return messages > 0 ? 0 : fail("no video arrived");
}

}  // namespace

// Argument errors print usage and exit with 2; everything else is decided by run.
int main(int argc, char** argv) {
    options_t options;
    const std::string problem = parse(argc, argv, options);
    if (!problem.empty()) {
        return usage(problem.c_str());
    }
    return run(options);
}
