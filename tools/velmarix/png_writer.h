// PNG files of frame channels: a colorized depth image and color images.
#pragma once

#include <velmarix/frame.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmarix_cli {

// An 8-bit RGB image, row after row.
struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Colorizes a distance (or Z) channel: near is red, far is blue, pixels
// without a measurement (0) are black. The scale runs from the nearest to the
// farthest valid pixel. Formats: UInt16, SInt16, SInt32, Float32. False for
// any other format.
bool colorizeDepth(const uint8_t *data, ORV_DataFormat format, uint16_t width, uint16_t height, RgbImage *out,
                   double *nearest = nullptr, double *farthest = nullptr);

// A color channel as RGB: Rgb24 as is, Rgb565 expanded, Jpeg decoded. False
// for other formats or undecodable data.
bool colorToRgb(const uint8_t *data, uint32_t dataLen, ORV_DataFormat format, uint16_t width, uint16_t height,
                RgbImage *out);

// Writes an 8-bit RGB PNG. False (with a reason) when the file cannot be
// written or the program was built without libpng.
bool writePng(const std::string &path, const RgbImage &image, std::string *error);

} // namespace velmarix_cli
