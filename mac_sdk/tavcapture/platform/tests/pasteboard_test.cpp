/*
 * Checks, for each backend usable on this machine, how a pasteboard's change count and text
 * behave. Each test starts a fresh backend through BackendDriver, which can also act as other
 * applications copying text or an image. pasteboard() reaches the pasteboard role of that driver.
 * A clear must move the count, a write of our own must leave it alone, and a copy from elsewhere
 * must move it, possibly a little later.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/eventually.h"

namespace {

class PasteboardContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        driver = BackendDriver::start(GetParam());
        // A fatal assertion in SetUp skips the test body, so pasteboard() is never reached through
        // a null driver.
        ASSERT_TRUE(driver);
    }
    Platform::Pasteboard& pasteboard() { return *driver->roles().pasteboard; }
    // Another application's copy reaches the count at once or a little later.
    bool count_changes_from(int64_t count) {
        return eventually([&] { return pasteboard().change_count() != count; });
    }

    std::unique_ptr<BackendDriver> driver;
};

TEST_P(PasteboardContract, AClearChangesTheCountAndAWriteAfterItKeepsIt) {
    const int64_t before = pasteboard().change_count();
    pasteboard().clear();
    const int64_t cleared = pasteboard().change_count();
    EXPECT_NE(cleared, before);
    EXPECT_FALSE(pasteboard().has_text());
    std::string text = "unchanged";
    // When there is no text, text() must fail and leave its argument as it was.
    EXPECT_FALSE(pasteboard().text(text));
    EXPECT_EQ(text, "unchanged");

    ASSERT_TRUE(pasteboard().write_text("h\xC3\xA9llo"));
    // Our own write keeps the count taken after the clear: only clears and other applications'
    // copies move it.
    EXPECT_EQ(pasteboard().change_count(), cleared);
    EXPECT_TRUE(pasteboard().has_text());
    ASSERT_TRUE(pasteboard().text(text));
    EXPECT_EQ(text, "h\xC3\xA9llo");
}

TEST_P(PasteboardContract, OtherApplicationsReplaceTheContentsWithTextOrAnImage) {
    ASSERT_TRUE(pasteboard().write_text("ours"));
    int64_t count = pasteboard().change_count();
    // Built with its length of 3, so the zero byte in the middle is kept and must come back with
    // all three bytes.
    driver->copy_text(std::string("a\0b", 3));
    ASSERT_TRUE(count_changes_from(count));
    std::string text;
    ASSERT_TRUE(pasteboard().text(text));
    EXPECT_EQ(text, std::string("a\0b", 3));

    count = pasteboard().change_count();
    driver->copy_image();
    ASSERT_TRUE(count_changes_from(count));
    // An image copied elsewhere replaces our text, so both has_text and text report none.
    EXPECT_FALSE(pasteboard().has_text());
    EXPECT_FALSE(pasteboard().text(text));

    // Writing takes the pasteboard back from the other application.
    ASSERT_TRUE(pasteboard().write_text("ours again"));
    ASSERT_TRUE(pasteboard().text(text));
    EXPECT_EQ(text, "ours again");
}

INSTANTIATE_TEST_SUITE_P(Backends, PasteboardContract, ::testing::ValuesIn(backends_here()));

}  // namespace
