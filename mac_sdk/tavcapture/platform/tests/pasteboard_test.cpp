#include <string>

#include <gtest/gtest.h>

#include "platform/testing/backends.h"

namespace {

class PasteboardContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        roles = make_roles(GetParam());
        ASSERT_TRUE(roles && roles->pasteboard);
        if (!roles->simulation.pasteboard) {
            GTEST_SKIP() << "the backend does not simulate other applications";
        }
    }
    Platform::Pasteboard& pasteboard() { return *roles->pasteboard; }
    Platform::PasteboardSimulation& outside() { return *roles->simulation.pasteboard; }

    std::unique_ptr<Platform::Roles> roles;
};

TEST_P(PasteboardContract, AClearChangesTheCountAndAWriteAfterItKeepsIt) {
    const int64_t before = pasteboard().change_count();
    pasteboard().clear();
    const int64_t cleared = pasteboard().change_count();
    EXPECT_NE(cleared, before);
    EXPECT_FALSE(pasteboard().has_text());
    std::string text = "unchanged";
    EXPECT_FALSE(pasteboard().text(text));
    EXPECT_EQ(text, "unchanged");

    ASSERT_TRUE(pasteboard().write_text("h\xC3\xA9llo"));
    EXPECT_EQ(pasteboard().change_count(), cleared);
    EXPECT_TRUE(pasteboard().has_text());
    ASSERT_TRUE(pasteboard().text(text));
    EXPECT_EQ(text, "h\xC3\xA9llo");
}

TEST_P(PasteboardContract, OtherApplicationsReplaceTheContentsWithTextOrAnImage) {
    int64_t count = pasteboard().change_count();
    outside().copy_text(std::string("a\0b", 3));
    EXPECT_NE(pasteboard().change_count(), count);
    std::string text;
    ASSERT_TRUE(pasteboard().text(text));
    EXPECT_EQ(text, std::string("a\0b", 3));

    count = pasteboard().change_count();
    outside().copy_image();
    EXPECT_NE(pasteboard().change_count(), count);
    EXPECT_FALSE(pasteboard().has_text());
    EXPECT_FALSE(pasteboard().text(text));
}

INSTANTIATE_TEST_SUITE_P(Backends, PasteboardContract, ::testing::ValuesIn(backends_here()));

}  // namespace
