// Whether the machine trusts the process with its input, as each backend
// answers, and the prompt an untrusted process gets.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/testing/backends.h"
#include "test_support/private_x_server.h"

namespace {

// The exact log line expected when the X server lacks XTest; it is counted by whole-string
// equality.
const char* const NO_INPUT_LINE =
    "the X server has no XTest extension: input from controllers is not applied";

// Copies the simulated system log and counts entries equal to message; any differing character
// counts as zero.
size_t times_logged(const Platform::Roles& roles, const std::string& message) {
    const std::vector<std::string> log = roles.simulation.system_log->messages();
    return size_t(std::count(log.begin(), log.end(), message));
}

TEST(SimulatedAccessibility, AnswersItsSwitchAndPromptsOnlyAnUntrustedProcessThatAsks) {
    std::unique_ptr<Platform::Roles> roles = make_roles(Platform::SIMULATED_BACKEND);
    ASSERT_TRUE(roles);
    Platform::AccessibilitySimulation& simulation = *roles->simulation.accessibility;
    EXPECT_TRUE(roles->accessibility->is_process_trusted(true));  // until the switch says otherwise
    EXPECT_EQ(simulation.prompts_shown(), 0u);
    struct Case {
        bool trusted;
        bool prompt;
        uint64_t prompts_after;
    };
    // The cases run in order, and prompts accumulate: untrusted without asking stays at 0, each
    // untrusted request adds one (1, then 2), and a trusted request adds none.
    const Case cases[] = {{false, false, 0}, {false, true, 1}, {false, true, 2}, {true, true, 2}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        simulation.set_trusted(c.trusted);
        EXPECT_EQ(roles->accessibility->is_process_trusted(c.prompt), c.trusted);
        EXPECT_EQ(simulation.prompts_shown(), c.prompts_after);
    }
}

TEST(DesktopAccessibility, TrustedExactlyWhenTheXServerTakesMadeUpInputElseThePromptIsOneLogLine) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool trusted;
    };
    // The X server option -extension XTEST starts the server without that extension.
    const Case cases[] = {{"with XTest", {}, true}, {"without XTest", {"-extension", "XTEST"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateXServer server("640x480x24", c.options);
        ASSERT_TRUE(server.started()) << "no private X server for the desktop backend: " << server.error();
        std::unique_ptr<Platform::Roles> roles = make_desktop_roles(server.name());
        ASSERT_TRUE(roles);
        // The desktop backend has no accessibility simulation.
        EXPECT_FALSE(roles->simulation.accessibility);
        EXPECT_EQ(roles->accessibility->is_process_trusted(false), c.trusted);
        // A check that does not ask to prompt logs nothing, trusted or not.
        EXPECT_EQ(times_logged(*roles, NO_INPUT_LINE), 0u);
        // Shown once however often the process asks.
        EXPECT_EQ(roles->accessibility->is_process_trusted(true), c.trusted);
        EXPECT_EQ(roles->accessibility->is_process_trusted(true), c.trusted);
        // Two prompting checks leave at most one line, and none when trusted.
        EXPECT_EQ(times_logged(*roles, NO_INPUT_LINE), c.trusted ? 0u : 1u);
    }
}

}  // namespace
