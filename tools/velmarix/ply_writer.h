// PLY point clouds: the points of a frame with the colour the registration
// finds for them in the colour image and the amplitude as a scalar.
#pragma once

#include <velmarix/velmarix.h>

#include <string>

namespace velmarix_cli {

// The colour camera of a frame: its lens, where it sits, and whether the
// library undistorted its images.
struct ColorCamera {
    ORV_IntrinsicData lens{};
    ORV_ExtrinsicData depthToColor{};
    bool undistorted = false;
};

// Reads the colour camera from a handle's lens parameters (a camera's flash,
// or a recording that carries them); false when it has none. `recording`:
// the file of a playback handle (its undistortion note), else null.
bool colorCameraOf(ORV_WrapperInst *handle, const char *recording, ColorCamera *out);

struct PlyInput {
    const ORV_Channel *x = nullptr, *y = nullptr, *z = nullptr; // same size
    const ORV_Channel *amplitude = nullptr;                     // optional, same size as the points
    const ORV_Channel *color = nullptr;                         // optional, Rgb24 or Rgb565
    const ColorCamera *camera = nullptr;                        // needed for colour
};

struct PlyResult {
    size_t points = 0;
    size_t colored = 0;     // points the colour camera sees
    bool hasColor = false;  // the file has red, green, blue
    bool hasAmplitude = false;
};

// Writes the points (those with a measurement) to `path`, binary
// little-endian unless `ascii`. Points the colour camera does not see (outside
// its image, or hidden) are grey (128, 128, 128). The file is written to a
// temporary name beside it and renamed, so a failure leaves no half file.
// Returns false with `error` set on failure.
bool writePly(const std::string &path, const PlyInput &in, bool ascii, PlyResult *result, std::string *error);

} // namespace velmarix_cli
