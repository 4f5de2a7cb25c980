/*
 * Checks the factory that builds a platform's roles from settings. It covers which backend is
 * chosen and the line logged about it, and the errors for bad backend names, bad screen content
 * answers and an X display that cannot be opened. It also covers how settings are read from
 * environment variables, and the format of the system log. Tests unset DISPLAY, or point the
 * settings at a display nobody serves, so that the result does not depend on the machine's X
 * server.
 */
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/backends.h"

namespace {

TEST(PlatformFactory, ChoosesHeadlessByNameOrWhenNothingElseIsUsableAndSaysWhich) {
    ::unsetenv("DISPLAY");  // no X server to share
    struct Case {
        std::string backend;
        std::string logged;
    };
    // With no backend named, the factory logs that headless was chosen automatically; naming it
    // logs that the setting chose it. In both cases the log holds exactly that one line.
    for (const Case& c : {Case{"", "platform backend = headless (chosen automatically)"},
                          Case{"headless", "platform backend = headless (chosen by setting)"}}) {
        Platform::Settings settings;
        settings.backend = c.backend;
        std::string error;
        std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
        ASSERT_TRUE(roles) << error;
        EXPECT_EQ(roles->backend, "headless");
        // Every role must be filled in, even by the headless backend.
        EXPECT_TRUE(roles->main_loop && roles->make_serial_queue && roles->system_log &&
                    roles->process_control && roles->display_service && roles->screen_stream &&
                    roles->event_poster);
        // The headless backend exposes its system log simulation, whose kept messages are read
        // below.
        ASSERT_TRUE(roles->simulation.system_log);
        EXPECT_EQ(roles->simulation.system_log->messages(), std::vector<std::string>{c.logged});
    }
}

TEST(PlatformFactory, TheSimulatedBackendOffersItsSimulation) {
    std::unique_ptr<Platform::Roles> roles = make_roles(Platform::SIMULATED_BACKEND);
    ASSERT_TRUE(roles);
    EXPECT_TRUE(roles->simulation.displays);
    EXPECT_TRUE(roles->simulation.system_log);
    EXPECT_TRUE(roles->simulation.screen_streams);
    EXPECT_TRUE(roles->simulation.pointer);
    EXPECT_TRUE(roles->simulation.input);
}

TEST(PlatformFactory, TheScreenContentSettingChoosesHowContentQueriesAreAnswered) {
    ::unsetenv("DISPLAY");
    // An empty setting is accepted along with the three named answers.
    for (const char* valid : {"", "answer", "fail", "never"}) {
        Platform::Settings settings;
        settings.screen_content = valid;
        std::string error;
        EXPECT_TRUE(Platform::create_roles(settings, error)) << valid << ": " << error;
    }
    Platform::Settings settings;
    settings.screen_content = "hang";
    std::string error;
    EXPECT_FALSE(Platform::create_roles(settings, error));
    EXPECT_EQ(error, "invalid headless screen content answer \"hang\": expected answer, fail or never");
}

TEST(PlatformFactory, UnknownBackendIsRefusedNamingTheAvailableOnes) {
    // Names are matched exactly: capitalised forms of the available names are refused like any
    // other.
    for (const char* name : {"Desktop", "Headless", "x"}) {
        Platform::Settings settings;
        settings.backend = name;
        std::string error;
        EXPECT_FALSE(Platform::create_roles(settings, error));
        EXPECT_EQ(error,
                  "unknown platform backend \"" + std::string(name) + "\"; available: desktop headless");
    }
}

TEST(PlatformFactory, TheDesktopBackendNeedsAnXServer) {
    Platform::Settings settings;
    settings.x_display = ":65000";  // nobody serves it
    std::string error;
    // With no backend named, an X display that cannot be opened falls back to headless; naming
    // desktop turns the same failure into an error.
    EXPECT_EQ(Platform::create_roles(settings, error)->backend, "headless");
    settings.backend = "desktop";
    EXPECT_FALSE(Platform::create_roles(settings, error));
    EXPECT_EQ(error, "cannot open the X display \":65000\"");
}

TEST(PlatformFactory, SettingsComeFromTheEnvironment) {
    ::setenv("TAVRINE_PLATFORM", "headless", 1);
    ::setenv("DISPLAY", ":7", 1);
    ::setenv("TAVRINE_HEADLESS_DISPLAYS", "800x600", 1);
    ::setenv("TAVRINE_HEADLESS_SCREEN_CONTENT", "never", 1);
    // Each variable fills one setting; terminate is not taken from the environment and stays null.
    const Platform::Settings settings = Platform::settings_from_environment();
    EXPECT_EQ(settings.backend, "headless");
    EXPECT_EQ(settings.displays, "800x600");
    EXPECT_EQ(settings.screen_content, "never");
    EXPECT_EQ(settings.x_display, ":7");
    EXPECT_EQ(settings.terminate, nullptr);
    ::unsetenv("TAVRINE_PLATFORM");
    ::unsetenv("TAVRINE_HEADLESS_DISPLAYS");
    ::unsetenv("TAVRINE_HEADLESS_SCREEN_CONTENT");
    ::unsetenv("DISPLAY");
    // Once the variable is gone the backend setting is empty, which leaves the choice to the
    // factory.
    EXPECT_EQ(Platform::settings_from_environment().backend, "");
}

TEST(SystemLog, WritesTimedLinesOnStandardErrorAndKeepsTheMessages) {
    std::unique_ptr<Platform::Roles> roles = make_roles("headless");
    ASSERT_TRUE(roles);
    testing::internal::CaptureStderr();
    roles->system_log->log("logPath = %s", "/home/u/.config/TavrineHost/Capture1");
    roles->system_log->log("%s", std::string(5000, 'a').c_str());
    const std::string written = testing::internal::GetCapturedStderr();

    // A line is a timestamp to the millisecond, a name without spaces or brackets, then the
    // process id and a further number in brackets, then the message and a newline.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\[ ]+\[)" + std::to_string(::getpid()) +
                          R"(:\d+\] logPath = /home/u/\.config/TavrineHost/Capture1\n)");
    EXPECT_TRUE(std::regex_search(written, line)) << written;
    const std::vector<std::string> messages = roles->simulation.system_log->messages();
    ASSERT_EQ(messages.size(), 3u);  // the backend's own line first
    EXPECT_EQ(messages[1], "logPath = /home/u/.config/TavrineHost/Capture1");
    // The 5000-character message is kept cut to its first 4095 characters.
    EXPECT_EQ(messages[2], std::string(4095, 'a'));
}

}  // namespace
