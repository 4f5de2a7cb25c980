#include <string>

#include <gtest/gtest.h>

#include "platform/testing/backends.h"

namespace {

using Platform::simulated_cursor_t;

class CursorSourceContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        roles = make_roles(GetParam());
        ASSERT_TRUE(roles && roles->cursor_source);
        if (!roles->simulation.cursor) {
            GTEST_SKIP() << "the backend does not simulate the cursor";
        }
    }
    Platform::CursorSimulation& cursors() { return *roles->simulation.cursor; }

    std::unique_ptr<Platform::Roles> roles;
};

TEST_P(CursorSourceContract, NamedCursorsHaveWholeImagesAndTheArrowComesFirst) {
    for (simulated_cursor_t name : {simulated_cursor_t::arrow, simulated_cursor_t::i_beam}) {
        const Platform::cursor_t cursor = cursors().cursor(name);
        ASSERT_TRUE(cursor.image);
        const Platform::cursor_image_t& image = *cursor.image;
        EXPECT_GE(image.size.width, 1);
        EXPECT_GE(image.size.height, 1);
        EXPECT_EQ(image.rgba.size(), size_t(image.pixel_width) * image.pixel_height * 4);
        EXPECT_LT(cursor.hot_spot.x, image.size.width);
        EXPECT_LT(cursor.hot_spot.y, image.size.height);
    }
    EXPECT_FALSE(cursors().cursor(simulated_cursor_t::none).image);
    EXPECT_EQ(roles->cursor_source->current_cursor().image,
              cursors().cursor(simulated_cursor_t::arrow).image);
}

TEST_P(CursorSourceContract, TheCursorShownIsTheCurrentOne) {
    const Platform::cursor_t beam = cursors().cursor(simulated_cursor_t::i_beam);
    cursors().show(Platform::cursor_t{beam.image, {1.5, 2.5}});
    const Platform::cursor_t current = roles->cursor_source->current_cursor();
    EXPECT_EQ(current.image, beam.image);
    EXPECT_EQ(current.hot_spot.x, 1.5);
    EXPECT_EQ(current.hot_spot.y, 2.5);
    cursors().show(cursors().cursor(simulated_cursor_t::none));
    EXPECT_FALSE(roles->cursor_source->current_cursor().image);
}

INSTANTIATE_TEST_SUITE_P(Backends, CursorSourceContract, ::testing::ValuesIn(backends_here()));

}  // namespace
