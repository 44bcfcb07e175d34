// The binary WebSocket message that carries one frame to the page. Built once
// per frame and shared by every client. All numbers little-endian.
//
// Header (48 bytes):
//   0  u32 magic "VMXF"        4  u16 header bytes (48)   6  u16 channel count
//   8  u32 sequence (frames the viewer built, from 1)
//  12  u32 frame counter       16  u32 device time stamp (microseconds)
//  20  i32 recording position (frame index; -1 for a live camera)
//  24  i32 recording frame count (-1 for a live camera)
//  28  u32 integration time (microseconds)  32  u32 modulation frequency (hertz)
//  36  u32 frame mode the viewer last set (0: the camera's own)
//  40  f64 host time the frame arrived (milliseconds since 1970)
// Then per channel a 16-byte header and its data, padded with zeros to a
// multiple of 4 bytes (so that float arrays start aligned):
//   0  u16 kind (ChannelKind)   2  u16 reserved (0)
//   4  u16 width   6  u16 height   8  u32 data bytes (before padding)
//  12  u32 parameter (Points: the pixel step between points)
#pragma once

#include <velmarix/velmarix.h>

#include <cstdint>
#include <vector>

namespace velmarix_viewer {

inline constexpr uint32_t kFrameMagic = 0x46584D56; // "VMXF" read as a little-endian u32
inline constexpr uint16_t kFrameHeaderBytes = 48;
inline constexpr uint16_t kChannelHeaderBytes = 16;
// The point cloud keeps at most this many points (every step-th pixel in
// both directions).
inline constexpr uint32_t kMaxPoints = 20000;

enum class ChannelKind : uint16_t {
    Depth = 1,     // float32 millimeters per pixel, 0 = no measurement
    Amplitude = 2, // float32 per pixel
    ColorJpeg = 3, // the camera's JPEG image as it arrived
    ColorRgb = 4,  // 8-bit R, G, B per pixel
    Points = 5,    // float32 x, y, z in meters per point, row by row over the grid
    PointColors = 6, // 8-bit R, G, B, A per point of the Points grid: the colour the colour
                     // sensor sees at the point (A 255), or A 0 where it sees none
};

struct FrameContext {
    uint32_t sequence = 0;
    int32_t position = -1;
    int32_t total = -1;
    uint32_t frameMode = 0;
    double receivedMs = 0;
    // Lens parameter sets for points from distances (when the frame has no
    // X, Y, Z channels): the one of the distance image's size is used; without
    // one the viewer assumes a 60 degree wide view.
    std::vector<ORV_IntrinsicData> lenses;
    // The colour sensor (lens, depth-to-colour transform, whether the library
    // undistorts its images): with it each point gets its own colour.
    bool haveColorCamera = false;
    ORV_IntrinsicData colorLens{};
    ORV_ExtrinsicData depthToColor{};
    bool colorUndistorted = false;
};

// The message for `frame`; channels the page cannot show are left out.
std::vector<uint8_t> encodeFrame(ORV_Frame &frame, const FrameContext &context);

} // namespace velmarix_viewer
