#include "k40/depth.h"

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
    if (headerWord(frame, s, HeaderWord::kImageType) == type) return s;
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

} // namespace

// Built for AVX2 as well, chosen when the processor has it.
VELMARIX_AVX2_CLONES int distances(const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, int flags,
              const DepthSettings &settings, uint8_t *subImageOut) {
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
    const uint32_t hz = headerWord(*frame, static_cast<unsigned>(subImage), HeaderWord::kModulationFrequency);
    if (hz == 0) return kDepthUnusableData;
    const float f = static_cast<float>(hz);
    const float scale = (kHalfSpeedOfLight / f) / 65535.0f;
    unmirrorPixels(pixels, out, [scale](uint16_t raw) { return static_cast<float>(raw) * scale; });
  } else if (flags & kDistanceRawPhase) {
    unmirrorPixels(pixels, out, [](uint16_t raw) { return static_cast<float>(raw); });
  }

  if (settings.smooth) {
    std::unique_ptr<float[]> copy(new (std::nothrow) float[kPixelCount]);
    if (!copy) return kDepthNoMemory;
    std::memcpy(copy.get(), out, kFloatImageBytes);
    // A failed smoothing leaves the distances as they were.
    (void)shiftableBF(copy.get(), out, kImageHeight, kImageWidth, kSmoothSigmaSpatial, kSmoothSigmaRange,
                      settings.window, kSmoothTolerance);
  }
  return kDepthOk;
}

// Built for AVX2 as well, chosen when the processor has it.
VELMARIX_AVX2_CLONES int calcAmplitudes(const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, uint8_t *subImageOut) {
  if (out == nullptr || outSize < kFloatImageBytes) return kDepthUnusableData;
  const auto frame = acceptedFrame(data, dataLen);
  if (!frame) return kDepthUnusableData;
  const auto pixels = pixelsOfType(*frame, kSubImageAmplitude, subImageOut, nullptr);
  if (pixels.empty()) return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return static_cast<float>(raw); });
  return kDepthOk;
}

// Built for AVX2 as well, chosen when the processor has it.
VELMARIX_AVX2_CLONES int calcFlags(const uint8_t *data, uint32_t dataLen, uint32_t *out, uint32_t outSize, uint8_t *subImageOut) {
  if (out == nullptr || outSize < kFloatImageBytes) return kDepthUnusableData;
  const auto frame = acceptedFrame(data, dataLen);
  if (!frame) return kDepthUnusableData;
  const auto pixels = pixelsOfType(*frame, kSubImageFlags, subImageOut, nullptr);
  if (pixels.empty()) return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return static_cast<uint32_t>(raw); });
  return kDepthOk;
}

// Built for AVX2 as well, chosen when the processor has it.
VELMARIX_AVX2_CLONES int calc_phases(const uint8_t *data, uint32_t dataLen, uint16_t *out, uint32_t outSize, int subImage) {
  if (data == nullptr || out == nullptr || outSize < kU16ImageBytes) return kDepthUnusableData;
  if (subImage < 0 || subImage >= kMaxSubImages) return kDepthUnusableData;
  const std::span<const uint8_t> frame(data, dataLen);
  const auto pixels = subImagePixels(frame, static_cast<unsigned>(subImage));
  if (pixels.empty()) return kDepthUnusableData;
  if (headerWord(frame, static_cast<unsigned>(subImage), HeaderWord::kImageType) != kSubImageRawPhase)
    return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return raw; });
  return kDepthOk;
}

// Built for AVX2 as well, chosen when the processor has it.
VELMARIX_AVX2_CLONES int calc_intensities(const uint8_t *data, uint32_t dataLen, uint16_t *out, uint32_t outSize) {
  if (data == nullptr || out == nullptr || outSize < kU16ImageBytes) return kDepthUnusableData;
  const std::span<const uint8_t> frame(data, dataLen);
  const auto pixels = subImagePixels(frame, 0);
  if (pixels.empty()) return kDepthUnusableData;
  if (headerWord(frame, 0, HeaderWord::kImageType) != kSubImageIntensity)
    return kDepthUnusableData;
  unmirrorPixels(pixels, out, [](uint16_t raw) { return raw; });
  return kDepthOk;
}

// Built for AVX2 as well, chosen when the processor has it.
VELMARIX_AVX2_CLONES int coordinates3D(const uint8_t *data, uint32_t dataLen, float *x, float *y, float *z, const DepthSettings &settings,
                  uint8_t *subImageOut) {
  if (x == nullptr || y == nullptr || z == nullptr) return kDepthUnusableData;
  float d[kPixelCount];
  const int code = distances(data, dataLen, d, kFloatImageBytes, kDistanceMetres, settings, subImageOut);
  if (code != kDepthOk) return code;
  const float *__restrict dx = settings.dx ? settings.dx : defaultDirectionsX();
  const float *__restrict dy = settings.dy ? settings.dy : defaultDirectionsY();
  const float *__restrict dz = settings.dz ? settings.dz : defaultDirectionsZ();
  // The three outputs are separate arrays of the caller (never the tables).
  float *__restrict xo = x, *__restrict yo = y, *__restrict zo = z;
  for (int i = 0; i < kPixelCount; ++i) {
    xo[i] = dx[i] * d[i];
    yo[i] = dy[i] * d[i];
    zo[i] = d[i] * dz[i];
  }
  return kDepthOk;
}

} // namespace orv::k40
