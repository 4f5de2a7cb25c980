/*
 * Checks what cursor sources report. A contract test runs against every backend available here
 * through a BackendDriver: the driver shows a solid red cursor, and the source must then report
 * its size, hot spot and RGBA bytes. A source may take a while to catch up, so that test polls
 * with eventually. A second fixture uses the simulated backend's cursor simulation directly, where
 * a shown cursor is current at once and the tests check the named cursors it provides.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/backend_driver.h"
#include "platform/testing/backends.h"
#include "test_support/eventually.h"

namespace {

using Platform::simulated_cursor_t;

// Parameterised by backend name, taken from backends_here().
class CursorSourceContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Each test gets its own backend, started fresh, so cursors shown by one test do not carry
        // over.
        driver = BackendDriver::start(GetParam());
        ASSERT_TRUE(driver);
    }
    Platform::CursorSource& source() { return *driver->roles().cursor_source; }
    // A shown cursor becomes the current one at once or a little later.
    bool current_is(uint32_t width, uint32_t height) {
        // Polls until the current cursor has an image of the given pixel size; false if it never
        // does, including while the image is null.
        return eventually([&] {
            const Platform::cursor_t cursor = source().current_cursor();
            return cursor.image && cursor.image->pixel_width == width && cursor.image->pixel_height == height;
        });
    }

    std::unique_ptr<BackendDriver> driver;
};

TEST_P(CursorSourceContract, TheCursorShownIsTheCurrentOneWithItsSizeHotSpotAndStraightColours) {
    const Platform::cursor_t first = source().current_cursor();
    // Checked before anything is shown, so the backend must provide a cursor from the start.
    ASSERT_TRUE(first.image);  // the machine starts with a cursor of its own
    EXPECT_EQ(first.image->rgba.size(), size_t(first.image->pixel_width) * first.image->pixel_height * 4);

    // A second, smaller cursor with odd sides, both with hot spot (3, 2), so a source that kept
    // the previous image would fail current_is.
    for (const auto& size : {std::make_pair(16u, 24u), std::make_pair(7u, 5u)}) {
        SCOPED_TRACE(size.first);
        driver->show_red_cursor(size.first, size.second, 3, 2);
        ASSERT_TRUE(current_is(size.first, size.second));
        const Platform::cursor_t cursor = source().current_cursor();
        const Platform::cursor_image_t& image = *cursor.image;
        EXPECT_EQ(image.size.width, size.first);
        EXPECT_EQ(image.size.height, size.second);
        EXPECT_EQ(cursor.hot_spot.x, 3);
        EXPECT_EQ(cursor.hot_spot.y, 2);
        ASSERT_EQ(image.rgba.size(), size_t(size.first) * size.second * 4);
        for (size_t i = 0; i < image.rgba.size(); i += 4) {
            // Every pixel must be exactly FF 00 00 FF, i.e. opaque red in R, G, B, A order; the
            // failure message gives the pixel index.
            ASSERT_EQ(std::vector<uint8_t>(image.rgba.begin() + i, image.rgba.begin() + i + 4),
                      (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}))
                << i / 4;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, CursorSourceContract, ::testing::ValuesIn(backends_here()));

// The named cursors and the hidden one are the simulated machine's own.
class SimulatedCursor : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulated backend needs no driver: the roles are built directly and cursors are
        // shown through roles->simulation.cursor.
        roles = make_roles(Platform::SIMULATED_BACKEND);
        ASSERT_TRUE(roles && roles->cursor_source);
    }
    Platform::CursorSimulation& cursors() { return *roles->simulation.cursor; }

    std::unique_ptr<Platform::Roles> roles;
};

TEST_F(SimulatedCursor, NamedCursorsHaveWholeImagesAndTheArrowComesFirst) {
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
    // The none cursor has no image at all.
    EXPECT_FALSE(cursors().cursor(simulated_cursor_t::none).image);
    // Compares image pointers, so the starting cursor must be the arrow's own image object, not
    // just a copy of its bytes.
    EXPECT_EQ(roles->cursor_source->current_cursor().image,
              cursors().cursor(simulated_cursor_t::arrow).image);
}

TEST_F(SimulatedCursor, TheCursorShownIsTheCurrentOne) {
    const Platform::cursor_t beam = cursors().cursor(simulated_cursor_t::i_beam);
    // No eventually here: on the simulated machine a shown cursor is current as soon as show
    // returns, and fractional hot spots are kept as given.
    cursors().show(Platform::cursor_t{beam.image, {1.5, 2.5}});
    const Platform::cursor_t current = roles->cursor_source->current_cursor();
    EXPECT_EQ(current.image, beam.image);
    EXPECT_EQ(current.hot_spot.x, 1.5);
    EXPECT_EQ(current.hot_spot.y, 2.5);
    // Showing none leaves the source with no cursor image.
    cursors().show(cursors().cursor(simulated_cursor_t::none));
    EXPECT_FALSE(roles->cursor_source->current_cursor().image);
}

}  // namespace
