#include "k40/depth.h"

#include "k40/device_table.h"
#include "k40/raw_frame.h"
#include "k40/smoothing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

namespace orv::k40 {
namespace {

// The frame, when its length is one of the accepted ones.
std::optional<std::span<const uint8_t>> acceptedFrame(const uint8_t *data, uint32_t dataLen) {
  if (data == nullptr || !acceptedRawLength(dataLen)) return std::nullopt;
  return std::span<const uint8_t>(data, dataLen);
}

// The first sub-image of `type`, or -1.
int findSubImage(std::span<const uint8_t> frame, uint32_t type) {
  const int count = static_cast<int>(frame.size() / kSubImageBytes);
  for (int s = 0; s < count; ++s)
    if (src_data_container_header_pos_ntohs(frame, s, kHeaderWordImageType) == type) return s;
  return -1;
}

// Finds the first sub-image of `type` in an accepted frame and reports its
// number; an empty span when there is none.
std::span<const uint8_t> pixelsOfType(std::span<const uint8_t> frame, uint32_t type, uint8_t *subImageOut,
                                      int *subImage) {
  const int s = findSubImage(frame, type);
  if (s < 0) return {};
  if (subImageOut) *subImageOut = static_cast<uint8_t>(s);
  if (subImage) *subImage = s;
  return subImagePixels(frame, static_cast<unsigned>(s));
}

DeviceEntry *usableSlot(int slot) { return slotUsable(slot) ? &device_container[slot] : nullptr; }

} // namespace

int calcDistances(int slot, const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, int flags,
                  uint8_t *subImageOut) {
  DeviceEntry *entry = usableSlot(slot);
  if (!entry) return kDepthInvalidSlot;
  if (out == nullptr || outSize < kFloatImageBytes) return kDepthUnusableData;
  const auto frame = acceptedFrame(data, dataLen);
  if (!frame) return kDepthUnusableData;
  int subImage = 0;
  const auto pixels = pixelsOfType(*frame, kSubImageDistance, subImageOut, &subImage);
  if (pixels.empty()) return kDepthUnusableData;

  if (flags & kDistanceMetres) {
    // The unambiguous range in metres over the 16-bit phase range. A frame
    // that names no modulation frequency has no scale: infinite or NaN
    // distances would be worse than none.
    const uint32_t hz =
        src_data_container_header_pos_ntohs(*frame, static_cast<unsigned>(subImage), kHeaderWordModulationFrequency);
    if (hz == 0) return kDepthUnusableData;
    const float f = static_cast<float>(hz);
    const float scale = (kHalfSpeedOfLight / f) / 65535.0f;
    unmirrorPixels(pixels, out, [scale](uint16_t raw) { return static_cast<float>(raw) * scale; });
  } else if (flags & kDistanceRawPhase) {
    unmirrorPixels(pixels, out, [](uint16_t raw) { return static_cast<float>(raw); });
  }

  if (entry->bilateral_status.load(std::memory_order_relaxed) != 0) {
    std::unique_ptr<float[]> copy(new (std::nothrow) float[kPixelCount]);
    if (!copy) return kDepthNoMemory;
    std::memcpy(copy.get(), out, kFloatImageBytes);
    // A failed smoothing leaves the distances as they were.
    (void)shiftableBF(copy.get(), out, kImageHeight, kImageWidth, kSmoothSigmaSpatial, kSmoothSigmaRange,
                      entry->bilateral_window.load(std::memory_order_relaxed), kSmoothTolerance);
  }
  return kDepthOk;
}

int calcAmplitudes(const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, uint8_t *subImageOut) {
  if (out == nullptr || outSize < kFloatImageBytes) return kDepthUnusableData;
  const auto frame = acceptedFrame(data, dataLen);
  if (!frame) return kDepthUnusableData;
  const auto pixels = pixelsOfType(*frame, kSubImageAmplitude, subImageOut, nullptr);
  if (pixels.empty()) return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return static_cast<float>(raw); });
  return kDepthOk;
}

int calcFlags(const uint8_t *data, uint32_t dataLen, uint32_t *out, uint32_t outSize, uint8_t *subImageOut) {
  if (out == nullptr || outSize < kFloatImageBytes) return kDepthUnusableData;
  const auto frame = acceptedFrame(data, dataLen);
  if (!frame) return kDepthUnusableData;
  const auto pixels = pixelsOfType(*frame, kSubImageFlags, subImageOut, nullptr);
  if (pixels.empty()) return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return static_cast<uint32_t>(raw); });
  return kDepthOk;
}

int calc_phases(const uint8_t *data, uint32_t dataLen, uint16_t *out, uint32_t outSize, int subImage) {
  if (data == nullptr || out == nullptr || outSize < kU16ImageBytes) return kDepthUnusableData;
  if (subImage < 0 || subImage >= kMaxSubImages) return kDepthUnusableData;
  const std::span<const uint8_t> frame(data, dataLen);
  const auto pixels = subImagePixels(frame, static_cast<unsigned>(subImage));
  if (pixels.empty()) return kDepthUnusableData;
  if (src_data_container_header_pos_ntohs(frame, static_cast<unsigned>(subImage), kHeaderWordImageType) !=
      kSubImageRawPhase)
    return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return raw; });
  return kDepthOk;
}

int calc_intensities(const uint8_t *data, uint32_t dataLen, uint16_t *out, uint32_t outSize) {
  if (data == nullptr || out == nullptr || outSize < kU16ImageBytes) return kDepthUnusableData;
  const std::span<const uint8_t> frame(data, dataLen);
  const auto pixels = subImagePixels(frame, 0);
  if (pixels.empty()) return kDepthUnusableData;
  if (src_data_container_header_pos_ntohs(frame, 0, kHeaderWordImageType) != kSubImageIntensity)
    return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return raw; });
  return kDepthOk;
}

int calc3Dcoordinates(int slot, const uint8_t *data, uint32_t dataLen, float *x, float *y, float *z,
                      uint8_t *subImageOut) {
  DeviceEntry *entry = usableSlot(slot);
  if (!entry) return kDepthInvalidSlot;
  if (x == nullptr || y == nullptr || z == nullptr) return kDepthUnusableData;
  float d[kPixelCount];
  const int code = calcDistances(slot, data, dataLen, d, kFloatImageBytes, kDistanceMetres, subImageOut);
  if (code != kDepthOk) return code;
  const float *dx = entry->dx ? entry->dx : defaultDirectionsX();
  const float *dy = entry->dy ? entry->dy : defaultDirectionsY();
  const float *dz = entry->dz ? entry->dz : defaultDirectionsZ();
  for (int i = 0; i < kPixelCount; ++i) {
    x[i] = dx[i] * d[i];
    y[i] = dy[i] * d[i];
    z[i] = d[i] * dz[i];
  }
  return kDepthOk;
}

int set3DCalibArrays(int slot, const float *dx, const float *dy, const float *dz) {
  DeviceEntry *entry = usableSlot(slot);
  if (!entry) return kDepthInvalidSlot;
  entry->dx = dx;
  entry->dy = dy;
  entry->dz = dz;
  return kDepthOk;
}

int setBilateralStatus(int slot, uint8_t status) {
  DeviceEntry *entry = usableSlot(slot);
  if (!entry) return kDepthInvalidSlot;
  entry->bilateral_status.store(status, std::memory_order_relaxed);
  return kDepthOk;
}

int setBilateralWindow(int slot, uint8_t window) {
  DeviceEntry *entry = usableSlot(slot);
  if (!entry) return kDepthInvalidSlot;
  entry->bilateral_window.store(window, std::memory_order_relaxed);
  return kDepthOk;
}

} // namespace orv::k40
