// The cursor image's geometry: which pixel of the image each pixel of the
// one-pixel-per-point bitmap shows.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/NSImage+Tools.h"

namespace {

// An image of that size in points, one distinct opaque colour per pixel.
Platform::cursor_image_t patterned(double width, double height, uint32_t pixel_width, uint32_t pixel_height) {
    Platform::cursor_image_t image;
    image.size = {width, height};
    image.pixel_width = pixel_width;
    image.pixel_height = pixel_height;
    for (uint32_t i = 0; i < pixel_width * pixel_height; ++i) {
        image.rgba.insert(image.rgba.end(), {uint8_t(i), uint8_t(i >> 8), 0x80, 0xFF});
    }
    return image;
}

std::vector<uint8_t> pixel(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
    const size_t at = (size_t(y) * width + x) * 4;
    return std::vector<uint8_t>(rgba.begin() + at, rgba.begin() + at + 4);
}

TEST(CursorBitmap, EachPointShowsThePixelUnderItsCentreWithTheImagesBottomOnTheBitmapsBottom) {
    struct Corner {
        uint32_t x, y;  // in the bitmap
        uint32_t source_x, source_y;
    };
    struct Case {
        const char* name;
        double width, height;
        uint32_t pixel_width, pixel_height;
        uint32_t bitmap_width, bitmap_height;
        std::vector<Corner> corners;
    };
    const Case cases[] = {
        {"one pixel per point",
         9,
         18,
         9,
         18,
         9,
         18,
         {{0, 0, 0, 0}, {8, 0, 8, 0}, {0, 17, 0, 17}, {8, 17, 8, 17}}},
        {"two pixels per point",
         12,
         19,
         24,
         38,
         12,
         19,
         {{0, 0, 1, 1}, {11, 0, 23, 1}, {0, 18, 1, 37}, {11, 18, 23, 37}}},
        // 16.75 × 16.25 points at eight pixels per point: the bitmap is
        // 16 × 16 and shows the image up to 16 points from its left and
        // bottom edges, so its right column is the image's at 15.5 points and
        // its top row the image's 0.75 points below its own top.
        {"fractional, eight pixels per point",
         16.75,
         16.25,
         134,
         130,
         16,
         16,
         {{0, 0, 4, 6}, {15, 0, 124, 6}, {0, 15, 4, 126}, {15, 15, 124, 126}}},
        {"fractional, fewer pixels than points",
         16.7,
         16.2,
         17,
         17,
         16,
         16,
         {{0, 0, 0, 0}, {15, 0, 15, 0}, {0, 15, 0, 16}, {15, 15, 15, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Platform::cursor_image_t image = patterned(c.width, c.height, c.pixel_width, c.pixel_height);
        bitmap_image_rep_t bitmap;
        ASSERT_TRUE(bitmapImageRepresentation(image, bitmap));
        EXPECT_EQ(bitmap.width, c.bitmap_width);
        EXPECT_EQ(bitmap.height, c.bitmap_height);
        ASSERT_EQ(bitmap.rgba.size(), size_t(c.bitmap_width) * c.bitmap_height * 4);
        for (const Corner& corner : c.corners) {
            EXPECT_EQ(pixel(bitmap.rgba, bitmap.width, corner.x, corner.y),
                      pixel(image.rgba, c.pixel_width, corner.source_x, corner.source_y))
                << corner.x << "," << corner.y;
        }
    }
}

TEST(CursorBitmap, ASideBelowOnePointGivesNoBitmapAndAnImageWithoutPixelsATransparentOne) {
    bitmap_image_rep_t bitmap;
    EXPECT_FALSE(bitmapImageRepresentation(patterned(0.9, 10, 1, 10), bitmap));
    EXPECT_FALSE(bitmapImageRepresentation(patterned(10, 0.5, 10, 1), bitmap));
    Platform::cursor_image_t empty = patterned(3, 2, 0, 0);
    ASSERT_TRUE(bitmapImageRepresentation(empty, bitmap));
    EXPECT_EQ(bitmap.rgba, std::vector<uint8_t>(3 * 2 * 4, 0));
}

}  // namespace
