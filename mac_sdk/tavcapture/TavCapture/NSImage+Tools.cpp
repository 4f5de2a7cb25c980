#include "TavCapture/NSImage+Tools.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The source pixel, along one axis, under a point `offset` points into an
// image `points` long and `pixels` wide.
uint32_t sourcePixel(double offset, double points, uint32_t pixels) {
    const double pixel = std::floor(offset * pixels / points);
    return static_cast<uint32_t>(std::min<double>(pixel, pixels - 1));
}

}  // namespace

bool bitmapImageRepresentation(const Platform::cursor_image_t& image, bitmap_image_rep_t& bitmap) {
    const double widthPoints = image.size.width;
    const double heightPoints = image.size.height;
    if (!(widthPoints >= 1) || !(heightPoints >= 1)) {
        return false;
    }
    bitmap.width = static_cast<uint32_t>(widthPoints);
    bitmap.height = static_cast<uint32_t>(heightPoints);
    bitmap.rgba.assign(size_t(bitmap.width) * bitmap.height * 4, 0);
    const bool hasPixels = image.pixel_width > 0 && image.pixel_height > 0 &&
                           image.rgba.size() >= size_t(image.pixel_width) * image.pixel_height * 4;
    if (!hasPixels) {
        return true;  // nothing to draw: a transparent bitmap
    }
    for (uint32_t row = 0; row < bitmap.height; ++row) {
        // The image's bottom sits on the bitmap's bottom edge.
        const double fromTop = heightPoints - (bitmap.height - row - 0.5);
        const uint32_t sourceRow = sourcePixel(fromTop, heightPoints, image.pixel_height);
        for (uint32_t column = 0; column < bitmap.width; ++column) {
            const uint32_t sourceColumn = sourcePixel(column + 0.5, widthPoints, image.pixel_width);
            std::memcpy(&bitmap.rgba[(size_t(row) * bitmap.width + column) * 4],
                        &image.rgba[(size_t(sourceRow) * image.pixel_width + sourceColumn) * 4], 4);
        }
    }
    return true;
}

std::vector<unsigned char> pngRepresentation(const bitmap_image_rep_t& bitmap) {
    if (bitmap.width == 0 || bitmap.height == 0 ||
        bitmap.rgba.size() != size_t(bitmap.width) * bitmap.height * 4) {
        return {};
    }
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = bitmap.width;
    image.height = bitmap.height;
    image.format = PNG_FORMAT_RGBA;
    // Measured first, then written; the encoder adds no time stamp, so equal
    // bitmaps give equal bytes.
    png_alloc_size_t size = 0;
    std::vector<unsigned char> png;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, bitmap.rgba.data(), 0, nullptr)) {
        png.resize(size);
        if (!png_image_write_to_memory(&image, png.data(), &size, 0, bitmap.rgba.data(), 0, nullptr)) {
            size = 0;
        }
        png.resize(size);
    }
    png_image_free(&image);
    return png;
}
