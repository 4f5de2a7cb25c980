// test-labels: tsan
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/MouseCursorInfo.h"
#include "support/capture_host.h"

namespace {

// The RGBA of one pixel of an image.
std::vector<uint8_t> pixel(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
    const size_t at = (size_t(y) * width + x) * 4;
    return std::vector<uint8_t>(rgba.begin() + at, rgba.begin() + at + 4);
}

// An image of that size in points, one distinct opaque colour per pixel.
Platform::cursor_t patterned(double width, double height, uint32_t pixel_width, uint32_t pixel_height) {
    auto image = std::make_shared<Platform::cursor_image_t>();
    image->size = {width, height};
    image->pixel_width = pixel_width;
    image->pixel_height = pixel_height;
    for (uint32_t i = 0; i < pixel_width * pixel_height; ++i) {
        image->rgba.insert(image->rgba.end(), {uint8_t(i), uint8_t(i >> 8), 0x80, 0xFF});
    }
    return Platform::cursor_t{image, {2.9, 3.1}};
}

// A capture host whose controller receives the cursor.
class CursorImage : public CaptureHostFixture {
protected:
    void SetUp() override {
        CaptureHostFixture::SetUp();
        start_host("640x360");
        ASSERT_EQ(set_video_params({video_request_t()}).size(), 1u);
        ASSERT_FALSE(data_start(*controller, {cursor_on()}).empty());
    }

    static stream_switches_t cursor_on() {
        stream_switches_t stream;
        stream.cursor = true;
        return stream;
    }
    Platform::CursorSimulation& cursors() { return *roles->simulation.cursor; }
    // Shows the cursor and runs one poll on the cursor queue.
    void show_and_poll(const Platform::cursor_t& cursor) {
        cursors().show(cursor);
        manager->_listenMouse();
        manager->listenMouseQueue()->wait_until_finished();
    }
    // The next cursor message of that width, skipping others.
    bool next_cursor(uint32_t width, cursor_message_t& message) {
        bytes_t body;
        while (controller->wait_message(0x64, body)) {
            if (parse_cursor(body, message) && message.width == width) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(CursorImage, AChangeIsSentOnceWithItsHotSpotAndAnImageThatDecodes) {
    const Platform::cursor_t beam = cursors().cursor(Platform::simulated_cursor_t::i_beam);
    show_and_poll(beam);
    cursor_message_t message;
    ASSERT_TRUE(next_cursor(9, message));
    EXPECT_EQ(message.x_hotspot, 4u);
    EXPECT_EQ(message.y_hotspot, 9u);
    EXPECT_EQ(message.height, 18u);
    EXPECT_EQ(message.data_size, message.png.size());
    EXPECT_EQ(message.x_position, 0u);
    EXPECT_EQ(message.y_position, 0u);
    EXPECT_EQ(message.state, 1u);
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(decodes_to(message.png, 9, 18, rgba));
    EXPECT_EQ(rgba, beam.image->rgba);

    // The same image, even with another hot spot, is not sent again.
    show_and_poll(beam);
    show_and_poll(Platform::cursor_t{beam.image, {1, 1}});
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0x64, 0));

    // A data start sends the kept snapshot, unchanged.
    ASSERT_FALSE(data_start(*controller, {cursor_on()}).empty());
    cursor_message_t again;
    ASSERT_TRUE(next_cursor(9, again));
    EXPECT_EQ(again.x_hotspot, 4u);
    EXPECT_EQ(again.png, message.png);
}

TEST_F(CursorImage, TheImageIsDrawnAtOnePixelPerPoint) {
    // The arrow has two pixels per point: the PNG has one.
    const Platform::cursor_t arrow = cursors().cursor(Platform::simulated_cursor_t::arrow);
    show_and_poll(cursors().cursor(Platform::simulated_cursor_t::i_beam));
    show_and_poll(arrow);
    cursor_message_t message;
    ASSERT_TRUE(next_cursor(12, message));
    EXPECT_EQ(message.height, 19u);
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(decodes_to(message.png, 12, 19, rgba));
    for (uint32_t y = 0; y < 19; ++y) {
        for (uint32_t x = 0; x < 12; ++x) {
            ASSERT_EQ(pixel(rgba, 12, x, y), pixel(arrow.image->rgba, 24, 2 * x + 1, 2 * y + 1))
                << x << "," << y;
        }
    }
}

TEST_F(CursorImage, FractionalEmptyAndMissingImages) {
    // 16.7 × 16.2 points: a 16 × 16 bitmap whose bottom row is the image's.
    const Platform::cursor_t fractional = patterned(16.7, 16.2, 17, 17);
    show_and_poll(fractional);
    cursor_message_t message;
    ASSERT_TRUE(next_cursor(16, message));
    EXPECT_EQ(message.height, 16u);
    EXPECT_EQ(message.x_hotspot, 2u);
    EXPECT_EQ(message.y_hotspot, 3u);
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(decodes_to(message.png, 16, 16, rgba));
    EXPECT_EQ(pixel(rgba, 16, 0, 15), pixel(fractional.image->rgba, 17, 0, 16));
    // At the right and top edges, what passes them is cut.
    EXPECT_EQ(pixel(rgba, 16, 15, 0), pixel(fractional.image->rgba, 17, 15, 0));

    // 0 × 0 points: sizes and PNG length 0, sent once as a change.
    show_and_poll(patterned(0, 0, 0, 0));
    ASSERT_TRUE(next_cursor(0, message));
    EXPECT_EQ(message.height, 0u);
    EXPECT_EQ(message.data_size, 0u);
    EXPECT_TRUE(message.png.empty());
    EXPECT_EQ(message.state, 1u);
    // No image at all is the same empty PNG: nothing new.
    show_and_poll(cursors().cursor(Platform::simulated_cursor_t::none));
    ASSERT_NO_FATAL_FAILURE(wait_for_sent());
    EXPECT_TRUE(controller->no_message(0x64, 0));
}

// An image of one opaque colour.
Platform::cursor_t solid(uint32_t side, uint8_t red, uint8_t green, uint8_t blue) {
    auto image = std::make_shared<Platform::cursor_image_t>();
    image->size = {double(side), double(side)};
    image->pixel_width = image->pixel_height = side;
    for (uint32_t i = 0; i < side * side; ++i) {
        image->rgba.insert(image->rgba.end(), {red, green, blue, 0xFF});
    }
    return Platform::cursor_t{image, {0, 0}};
}

TEST_F(CursorImage, AnotherImageIsSentEvenWhenItsPngHasTheSameLength) {
    show_and_poll(solid(8, 0xFF, 0, 0));
    cursor_message_t red;
    ASSERT_TRUE(next_cursor(8, red));
    show_and_poll(solid(8, 0, 0, 0xFF));
    cursor_message_t blue;
    ASSERT_TRUE(next_cursor(8, blue));
    EXPECT_EQ(blue.png.size(), red.png.size());
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(decodes_to(blue.png, 8, 8, rgba));
    EXPECT_EQ(pixel(rgba, 8, 3, 3), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
}

TEST_F(CursorImage, CaptureStopDropsTheSnapshotAndAPollAfterItSendsNothing) {
    show_and_poll(cursors().cursor(Platform::simulated_cursor_t::i_beam));
    ASSERT_TRUE(manager->cursorInfo());
    ASSERT_TRUE(manager->captureStop());
    EXPECT_FALSE(manager->cursorInfo());
    show_and_poll(cursors().cursor(Platform::simulated_cursor_t::arrow));
    EXPECT_FALSE(manager->cursorInfo());

    // Capture start begins with an empty snapshot, so the first poll sends.
    // On the main loop, which runs the poll timer, no poll comes between.
    roles->main_loop->post_and_wait([this] {
        ASSERT_TRUE(manager->captureStart());
        ASSERT_TRUE(manager->cursorInfo());
        EXPECT_EQ(manager->cursorInfo()->cursor_data().state, 0u);
    });
    show_and_poll(cursors().cursor(Platform::simulated_cursor_t::arrow));
    EXPECT_EQ(manager->cursorInfo()->cursor_data().state, 1u);
    EXPECT_EQ(manager->cursorInfo()->cursor_data().width, 12u);
}

}  // namespace
