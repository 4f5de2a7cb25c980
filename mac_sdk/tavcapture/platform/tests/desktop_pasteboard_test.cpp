// test-labels: tsan
// The desktop pasteboard against other clients of an X server of the test's own.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/desktop/desktop_pasteboard.h"
#include "platform/platform.h"
#include "platform/testing/clipboard_clients.h"
#include "test_support/eventually.h"
#include "test_support/private_x_server.h"
#include "test_support/wait_limits.h"

namespace {

using namespace std::chrono_literals;
using Platform::DesktopPasteboard;

// A text of that many bytes, valid UTF-8, different at every position.
std::string text_of(size_t size) {
    // When at least two bytes fit, the text opens with the two-byte UTF-8 letter é, so it is never
    // plain ASCII. A size of 1 would split that letter, so texts that short stay ASCII.
    std::string text = size >= 2 ? "\xC3\xA9" : "";
    for (size_t i = text.size(); i < size; ++i) {
        // Position i gets the letter (i*7 + i/26) % 26. For example, text_of(5) is é, then i=2
        // gives 14 ('o'), i=3 gives 21 ('v') and i=4 gives 28%26=2 ('c').
        text.push_back(char('a' + (i * 7 + i / 26) % 26));
    }
    return text;
}

// The members are declared server first, so they are destroyed in reverse order: the reader and
// the pasteboard's roles close their connections before the X server goes.
class DesktopPasteboardTest : public ::testing::Test {
protected:
    // The pasteboard gives each other client's answer that long.
    void start(std::chrono::milliseconds answer_wait = std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS))) {
        // One 640x480 screen at depth 24, on a display that only this test uses.
        server = std::make_unique<PrivateXServer>("640x480x24");
        // An ASSERT in a helper returns only from the helper. Callers wrap start() in
        // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
        ASSERT_TRUE(server->started()) << "no private X server for the desktop backend: " << server->error();
        Platform::Settings settings;
        settings.backend = Platform::DESKTOP_BACKEND;
        settings.x_display = server->name();
        // This bounds how long each pasteboard call waits for a reply from the selection's owner.
        settings.answer_wait = answer_wait;
        std::string error;
        roles = Platform::create_roles(settings, error);
        ASSERT_TRUE(roles && roles->pasteboard) << error;
        // The reader is a separate client of the same server. It pastes the way another
        // application would.
        reader = std::make_unique<Reader>(server->name());
    }
    // This dereferences without a check, so it is usable only after start() has succeeded.
    Platform::Pasteboard& pasteboard() { return *roles->pasteboard; }

    // Waits for the count to reach `count`, then checks that it stays there.
    void expect_count(int64_t count) {
        eventually([&] { return pasteboard().change_count() >= count; });
        // The pause lets any late extra change arrive. A claim counted twice would then show as
        // count+2 in the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(300)));
        EXPECT_EQ(pasteboard().change_count(), count);
    }

    std::unique_ptr<PrivateXServer> server;
    std::unique_ptr<Platform::Roles> roles;
    std::unique_ptr<Reader> reader;
};

// The sizes are: a short text; exactly TRANSFER_BYTES, the most sent whole; one byte more, the
// first size sent in increments; and just over 1 MiB, beyond a single request.
TEST_F(DesktopPasteboardTest, TextsPassBothWaysWholeOrInIncrements) {
    ASSERT_NO_FATAL_FAILURE(start());
    // One request holds XMaxRequestSize * 4 bytes: the largest text here
    // needs increments from any client.
    for (size_t size : {size_t(5), DesktopPasteboard::TRANSFER_BYTES, DesktopPasteboard::TRANSFER_BYTES + 1,
                        size_t(1 << 20) + 3}) {
        SCOPED_TRACE(size);
        const std::string text = text_of(size);
        int64_t count = pasteboard().change_count();
        // The clear counts one change. A write right after our own clear adds none, so the count
        // ends one higher.
        pasteboard().clear();
        ASSERT_TRUE(pasteboard().write_text(text));
        EXPECT_EQ(pasteboard().change_count(), count + 1);
        ASSERT_TRUE(pasteboard().has_text());
        std::string pasted;
        bool increments = false;
        // `increments` reports whether the text came in pieces rather than in one property.
        ASSERT_TRUE(reader->paste_text(pasted, increments));
        EXPECT_TRUE(pasted == text);
        // A text arrives in increments exactly when it is longer than TRANSFER_BYTES.
        EXPECT_EQ(increments, size > DesktopPasteboard::TRANSFER_BYTES);
        expect_count(count + 1);  // our own claim is not counted again

        // This text has the same size as ours but differs at the first byte, so a leftover copy of
        // our text cannot compare equal.
        const std::string theirs = "Z" + text_of(size - 1);
        count = pasteboard().change_count();
        {
            // The owner claims the selection on its own connection. Leaving this scope destroys it
            // and gives up the claim.
            Owner owner(server->name(), theirs);
            expect_count(count + 1);
            ASSERT_TRUE(pasteboard().has_text());
            std::string copied;
            // text() fetches from the other client, whole or in increments depending on the size.
            ASSERT_TRUE(pasteboard().text(copied));
            EXPECT_TRUE(copied == theirs);
        }
        // The claim that is given up counts as a further change, and the selection is left without
        // an owner.
        expect_count(count + 2);  // the owner has gone, and its text with it
        EXPECT_FALSE(pasteboard().has_text());
    }
}

TEST_F(DesktopPasteboardTest, EachClearCountsOnceAndAWriteRetakesTheSelection) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string text;
    EXPECT_FALSE(pasteboard().has_text());  // nobody owns it
    EXPECT_FALSE(pasteboard().text(text));

    const int64_t count = pasteboard().change_count();
    pasteboard().clear();
    // The second clear changes nothing, yet it still counts.
    pasteboard().clear();
    EXPECT_EQ(pasteboard().change_count(), count + 2);
    EXPECT_FALSE(pasteboard().has_text());
    EXPECT_FALSE(pasteboard().text(text));
    bool increments = false;
    EXPECT_FALSE(reader->paste_text(text, increments));
    std::vector<Atom> targets = reader->targets();
    // Targets are still answered after a clear, but the list holds no UTF8_STRING, so the paste
    // above fails.
    EXPECT_FALSE(targets.empty());
    EXPECT_EQ(std::count(targets.begin(), targets.end(), reader->utf8_string()), 0);

    ASSERT_TRUE(pasteboard().write_text("ours"));
    // A write after our own clear retakes the selection without counting.
    EXPECT_EQ(pasteboard().change_count(), count + 2);
    targets = reader->targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), reader->utf8_string()), 1);

    // Written while another client owns it: taken back, counted once.
    Owner owner(server->name(), "theirs");
    expect_count(count + 3);
    // Taking the selection back from another client counts once.
    ASSERT_TRUE(pasteboard().write_text("ours again"));
    EXPECT_EQ(pasteboard().change_count(), count + 4);
    ASSERT_TRUE(reader->paste_text(text, increments));
    EXPECT_EQ(text, "ours again");
    // The reader's paste leaves the count alone.
    expect_count(count + 4);
}

TEST_F(DesktopPasteboardTest, ContentsThatAreNotUtf8TextAreNoText) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct case_t {
        const char* name;
        std::string text;
        serve_t serve;
        bool has_text;
    };
    // has_text() follows the offered targets. A Latin-1-only owner offers no UTF8_STRING. The
    // malformed case offers it, but 0x28 is not a UTF-8 continuation byte, so text() still fails.
    const case_t cases[] = {
        {"Latin-1 only", "caf\xE9", serve_t::latin1_only, false},
        {"malformed UTF-8", "caf\xC3\x28", serve_t::utf8, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t count = pasteboard().change_count();
        // The owner is held by pointer so that it can be dropped mid-iteration, before the final
        // count check.
        auto owner = std::make_unique<Owner>(server->name(), c.text, c.serve);
        expect_count(count + 1);
        EXPECT_EQ(pasteboard().has_text(), c.has_text);
        std::string text = "kept";
        // A failed text() leaves its output untouched.
        EXPECT_FALSE(pasteboard().text(text));
        EXPECT_EQ(text, "kept");
        owner.reset();
        expect_count(count + 2);
    }
}

TEST_F(DesktopPasteboardTest, AnOwnerThatNeverAnswersHoldsACallOnlyForItsWaits) {
    const std::chrono::milliseconds wait(scaled_ms(1000));
    ASSERT_NO_FATAL_FAILURE(start(wait));
    const int64_t count = pasteboard().change_count();
    // This owner claims the selection but never answers any request.
    Owner owner(server->name(), "silent", serve_t::silent);
    expect_count(count + 1);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(pasteboard().has_text());
    std::string text = "kept";
    EXPECT_FALSE(pasteboard().text(text));
    EXPECT_EQ(text, "kept");
    // One wait for the targets, one for the text.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                  .count(),
              (4 * wait).count());
}

TEST_F(DesktopPasteboardTest, ALostServerLeavesNothingWaiting) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(pasteboard().write_text("ours"));
    // The reader closes before the server so that its connection does not outlive the server.
    reader.reset();
    server.reset();
    std::string text;
    EXPECT_FALSE(pasteboard().has_text());
    EXPECT_FALSE(pasteboard().text(text));
    // With the connection gone, a write fails instead of waiting.
    EXPECT_FALSE(pasteboard().write_text("again"));
    // If this never returned, the test would hang here rather than fail.
    roles.reset();  // returns, although the selection's thread saw the loss
}

}  // namespace
