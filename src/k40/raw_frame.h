// Layout of a K40 raw frame: one to four sub-images of 38912 bytes, each a
// 512-byte header of 128 big-endian words followed by 160 x 120 little-endian
// 16-bit pixels, every row stored mirrored (stored element j of a row is image
// column 159 - j).
#pragma once

#include "k40/device_table.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>

namespace orv::k40 {

inline constexpr size_t kSubImageHeaderBytes = 512;
inline constexpr size_t kSubImagePixelBytes = size_t{kPixelCount} * 2;             // 38400
inline constexpr size_t kSubImageBytes = kSubImageHeaderBytes + kSubImagePixelBytes; // 38912
inline constexpr int kMaxSubImages = 4;

// Header words of a sub-image (32-bit, big-endian).
enum class HeaderWord : unsigned {
  kFirmwareDateCode = 2, // BCD day, month, four-digit year
  kHeight = 4,           // yRes
  kWidth = 5,            // xRes
  kSequenceCounter = 11, // low byte used
  kImageType = 13,       // SubImageType below
  kTemperature1 = 16,    // 13-bit two's complement, 1/16 degree
  kTemperature2 = 17,
  kTemperature3 = 18,
  kIntegrationTime = 97,
  kModulationFrequency = 98, // Hz
  kFrameCounter = 106,
  kTimeStamp = 107, // milliseconds
};

// Image types of header word 13.
enum SubImageType : uint32_t {
  kSubImageDistance = 1,
  kSubImageAmplitude = 2,
  kSubImageIntensity = 3,
  kSubImageFlags = 4,
  kSubImageRawPhase = 5,
};

// Header word number `word` of sub-image `subImage`: the four bytes at
// subImage * 38912 + 4 * word, most significant first (despite the name, a
// 32-bit word, not a 16-bit one). 0 when those bytes lie outside `data`.
inline uint32_t src_data_container_header_pos_ntohs(std::span<const uint8_t> data, unsigned subImage,
                                                    unsigned word) {
  if (subImage >= kMaxSubImages || word >= kSubImageHeaderBytes / 4) return 0;
  const size_t at = subImage * kSubImageBytes + 4 * size_t{word};
  if (at + 4 > data.size()) return 0;
  return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
         uint32_t{data[at + 3]};
}

// The same by name: header word `word` of sub-image `subImage` as a 32-bit
// value, 0 when it lies outside `data`.
inline uint32_t headerWord(std::span<const uint8_t> data, unsigned subImage, HeaderWord word) {
  return src_data_container_header_pos_ntohs(data, subImage, static_cast<unsigned>(word));
}

// True for the frame lengths of one to four whole sub-images.
inline bool acceptedRawLength(size_t length) {
  return length != 0 && length % kSubImageBytes == 0 && length / kSubImageBytes <= kMaxSubImages;
}

// The pixel data of sub-image `subImage` (38400 bytes), or an empty span when
// the frame does not hold that sub-image whole.
inline std::span<const uint8_t> subImagePixels(std::span<const uint8_t> data, unsigned subImage) {
  if (subImage >= kMaxSubImages || (subImage + 1) * kSubImageBytes > data.size()) return {};
  return data.subspan(subImage * kSubImageBytes + kSubImageHeaderBytes, kSubImagePixelBytes);
}

// Unmirrors the 19200 stored pixels into row-major image order, converting
// each value with `convert`. The pixels are read as 16-bit values, so that
// the reversal and the conversion run several pixels per instruction.
template <typename Out, typename Convert>
__attribute__((always_inline)) inline void unmirrorPixels(std::span<const uint8_t> pixels, Out *out, Convert convert) {
  for (int r = 0; r < kImageHeight; ++r) {
    const uint8_t *row = pixels.data() + size_t(r) * kImageWidth * 2;
    Out *__restrict dst = out + size_t(r) * kImageWidth;
    for (int c = 0; c < kImageWidth; ++c) {
      uint16_t v;
      std::memcpy(&v, row + 2 * (kImageWidth - 1 - c), 2);
      if constexpr (std::endian::native == std::endian::big) v = static_cast<uint16_t>(v >> 8 | v << 8);
      dst[c] = convert(v);
    }
  }
}

} // namespace orv::k40
