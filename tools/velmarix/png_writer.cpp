// PNG files of frame channels.
#include "png_writer.h"

#include <velmarix/decode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#ifdef VELMARIX_HAVE_PNG
#include <png.h>
#endif

namespace velmarix_cli {
namespace {

// Turns raw frame channels into 8-bit RGB images and writes such images as PNG files. Depth data
// takes two passes in colorizeDepth: the first finds the nearest and farthest distance, the second
// maps each valid pixel onto the color ramp, both reading pixels through sample. Color data is
// copied, expanded or decoded by colorToRgb. Either result is an RgbImage that writePng checks
// and, in a build with libpng, hands to writePngFile for encoding.
double sample(const uint8_t *data, ORV_DataFormat format, size_t i) {
    switch (format) {
    case ORV_DataFormatUInt16: {
        uint16_t v;
        // Copying the bytes avoids a misaligned read, since data is a plain byte pointer; the
        // value is taken in the host's byte order.
        std::memcpy(&v, data + 2 * i, 2);
        return v;
    }
    case ORV_DataFormatSInt16: {
        int16_t v;
        std::memcpy(&v, data + 2 * i, 2);
        return v;
    }
    case ORV_DataFormatSInt32: {
        int32_t v;
        std::memcpy(&v, data + 4 * i, 4);
        return v;
    }
    case ORV_DataFormatFloat32: {
        float v;
        std::memcpy(&v, data + 4 * i, 4);
        // NaN and infinity become 0, the value for no measurement; an infinity let through would
        // become the far end and squash the scale.
        return std::isfinite(v) ? v : 0.0;
    }
    default:
        return 0;
    }
}

// A smooth red-yellow-green-cyan-blue ramp over t in [0, 1].
void ramp(double t, uint8_t *rgb) {
    t = std::clamp(t, 0.0, 1.0);
    // Each channel is a clamped tent centred on t = 0.125, 0.5 or 0.875. At t = 0 only red is
    // full, at 0.25 the result is (255, 128, 0), at 0.5 pure green and at 1 pure blue.
    const double r = std::clamp(1.5 - std::abs(4.0 * t - 0.5), 0.0, 1.0);
    const double g = std::clamp(1.5 - std::abs(4.0 * t - 2.0), 0.0, 1.0);
    const double b = std::clamp(1.5 - std::abs(4.0 * t - 3.5), 0.0, 1.0);
    rgb[0] = static_cast<uint8_t>(std::lround(255 * r));
    rgb[1] = static_cast<uint8_t>(std::lround(255 * g));
    rgb[2] = static_cast<uint8_t>(std::lround(255 * b));
}

} // namespace

bool colorizeDepth(const uint8_t *data, ORV_DataFormat format, uint16_t width, uint16_t height, RgbImage *out,
                   double *nearest, double *farthest) {
    if (!data || !out) return false;
    if (format != ORV_DataFormatUInt16 && format != ORV_DataFormatSInt16 && format != ORV_DataFormatSInt32 &&
        format != ORV_DataFormatFloat32)
        return false;
    // No length is passed in, so the caller must supply at least n samples of the given format.
    const size_t n = static_cast<size_t>(width) * height;
    double lo = std::numeric_limits<double>::max(), hi = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = sample(data, format, i);
        // Zero and negative values stay out of the range here and stay black in the second pass.
        if (v <= 0) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    out->width = width;
    out->height = height;
    out->rgb.assign(n * 3, 0);
    // When all valid pixels share one distance the span would be 0; using 1 avoids the division by
    // zero and paints them red.
    const double span = hi > lo ? hi - lo : 1.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = sample(data, format, i);
        if (v > 0) ramp((v - lo) / span, &out->rgb[3 * i]);
    }
    // Without a valid pixel lo still holds the largest double, so 0 is reported instead.
    if (nearest) *nearest = hi > 0 ? lo : 0;
    if (farthest) *farthest = hi;
    return true;
}

bool colorToRgb(const uint8_t *data, uint32_t dataLen, ORV_DataFormat format, uint16_t width, uint16_t height,
                RgbImage *out) {
    if (!data || !out) return false;
    const size_t n = static_cast<size_t>(width) * height;
    out->width = width;
    out->height = height;
    // The image is sized and blackened before the format is looked at, so a false return can leave
    // a black image in out.
    out->rgb.assign(n * 3, 0);
    switch (format) {
    case ORV_DataFormatRgb24:
        if (dataLen < n * 3) return false;
        std::memcpy(out->rgb.data(), data, n * 3);
        return true;
    case ORV_DataFormatRgb565:
        if (dataLen < n * 2) return false;
        for (size_t i = 0; i < n; ++i) {
            uint16_t v;
            std::memcpy(&v, data + 2 * i, 2);
            // Scales 5 bits to 8 with truncation: 31 gives 255 and 16 gives 131. Green has 6 bits,
            // hence 63.
            out->rgb[3 * i] = static_cast<uint8_t>(((v >> 11) & 0x1F) * 255 / 31);
            out->rgb[3 * i + 1] = static_cast<uint8_t>(((v >> 5) & 0x3F) * 255 / 63);
            out->rgb[3 * i + 2] = static_cast<uint8_t>((v & 0x1F) * 255 / 31);
        }
        return true;
    case ORV_DataFormatJpeg:
        return ORVdecodeJpgToRgb24(nullptr, const_cast<uint8_t *>(data), dataLen, out->rgb.data(),
                                   static_cast<uint32_t>(out->rgb.size())) == ORV_StatusOk;
    default:
        return false;
    }
}

#ifdef VELMARIX_HAVE_PNG
namespace {
// libpng reports errors by longjmp; the file and the write structures are
// released on both ways out.
bool writePngFile(FILE *file, const RgbImage &image, std::string *error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        *error = "cannot create a PNG writer";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // The jump target must be set before the first libpng call that can fail. png and info are not
    // changed after it, so both still hold their values when an error jumps back here.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        *error = "PNG encoding failed";
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
} // namespace
#endif

bool writePng(const std::string &path, const RgbImage &image, std::string *error) {
    std::string ignored;
    if (!error) error = &ignored;
    // The sign test comes first so that no negative size is cast; the exact length keeps the row
    // pointers inside the buffer.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
        *error = "empty image";
        return false;
    }
#ifdef VELMARIX_HAVE_PNG
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = std::string("cannot create the file: ") + std::strerror(errno);
        return false;
    }
    const bool written = writePngFile(file, image, error);
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here. An
    // earlier encoding error keeps its own message.
    if (std::fclose(file) != 0 && written) {
        *error = std::string("cannot write the file: ") + std::strerror(errno);
        return false;
    }
    return written;
#else
    (void)path;
    *error = "built without libpng";
    return false;
#endif
}

} // namespace velmarix_cli
