// K40 depth conversion: distances, amplitudes, flags, phases, intensities and
// 3D coordinates from a raw frame (see k40/raw_frame.h). The settings a
// conversion needs (direction tables, smoothing) come in as arguments, so the
// conversion works on its own; the slot-based forms at the end read them from
// a driver slot (k40/slot_settings.cpp). Results are driver codes. Nothing
// here locks: the caller holds the handle's mutex.
#pragma once

#include <cstdint>

namespace orv::k40 {

enum DepthCode : int {
  kDepthOk = 0,
  kDepthUnusableData = -10,  // frame data unusable, or the output too small
  kDepthInvalidSlot = -20,   // slot above 9 or not holding an open device
  kDepthNoMemory = -99,
};

// calcDistances flags.
inline constexpr int kDistanceMetres = 1 << 0;
inline constexpr int kDistanceRawPhase = 1 << 1; // only when bit 0 is clear

// The smallest outputs: 19200 floats or 32-bit values, 19200 16-bit values.
inline constexpr uint32_t kFloatImageBytes = 76800;
inline constexpr uint32_t kU16ImageBytes = 38400;

// Half the speed of light in m/s, as the nearest single-precision value.
inline constexpr float kHalfSpeedOfLight = 149896224.0f;

// Smoothing of distances: spatial sigma, range sigma and tolerance.
inline constexpr int kSmoothSigmaSpatial = 20;
inline constexpr int kSmoothSigmaRange = 30;
inline constexpr float kSmoothTolerance = 0.01f;

// What a conversion takes from the camera's settings.
struct DepthSettings {
  // Unit viewing rays of the 19200 pixels; null: the built-in tables.
  const float *dx = nullptr;
  const float *dy = nullptr;
  const float *dz = nullptr;
  // Edge-preserving smoothing of distances, and its window.
  bool smooth = false;
  int window = 3;
};

// Distances of the first distance-phase sub-image: metres (flags bit 0), or
// the raw phase value as a float (bit 1 alone); neither leaves `out` as it is.
// Smoothed in place when settings.smooth is set. outSize in bytes.
int distances(const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, int flags,
              const DepthSettings &settings, uint8_t *subImageOut);
// Metres in camera coordinates (x right, y down, z along the optical axis):
// the distance along each pixel's ray times the direction tables. x, y and z
// hold 19200 floats each.
int coordinates3D(const uint8_t *data, uint32_t dataLen, float *x, float *y, float *z, const DepthSettings &settings,
                  uint8_t *subImageOut);

int calcAmplitudes(const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, uint8_t *subImageOut);
int calcFlags(const uint8_t *data, uint32_t dataLen, uint32_t *out, uint32_t outSize, uint8_t *subImageOut);
// The raw phase image of sub-image `subImage` (0 to 3).
int calc_phases(const uint8_t *data, uint32_t dataLen, uint16_t *out, uint32_t outSize, int subImage);
// The intensity image, which only sub-image 0 can hold.
int calc_intensities(const uint8_t *data, uint32_t dataLen, uint16_t *out, uint32_t outSize);
// The same two with the settings of a driver slot: -20 for a slot above 9 or
// not holding an open device.
int calcDistances(int slot, const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, int flags,
                  uint8_t *subImageOut);
int calc3Dcoordinates(int slot, const uint8_t *data, uint32_t dataLen, float *x, float *y, float *z,
                      uint8_t *subImageOut);
// The settings of a slot; false for a slot that holds no open device.
bool slotDepthSettings(int slot, DepthSettings &out);

// Replaces the slot's direction tables with caller-owned arrays of 19200
// floats, which must live until the slot closes or the tables are replaced.
int set3DCalibArrays(int slot, const float *dx, const float *dy, const float *dz);
int setBilateralStatus(int slot, uint8_t status);
int setBilateralWindow(int slot, uint8_t window);

} // namespace orv::k40
