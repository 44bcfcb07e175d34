// Fuzz target: K40 raw frames as the camera delivers them, through every
// conversion (distances in metres and as raw phase, with and without
// smoothing, amplitudes, flags, phases, intensities, 3D coordinates).
//
// Input: 8 control bytes, then bytes that are tiled over the frame.
//   [0] frame length: 0-3 = 1 to 4 sub-images, 4 = one byte short of one,
//       5 = one byte over one, 6 = one byte short of four, 7 = the tiled
//       bytes' own length
//   [1] image types of sub-images 0 to 3, two bits each (+1, so 1 to 4);
//       bit 7 of [2] makes sub-image 0 a raw phase image
//   [2] bits 0-3: smoothing window (bit 4: smoothing on), bit 5: distances
//       in metres (else raw phase), bit 6: keep the tiled header words 13
//   [3] sub-image for the phases
//   [4..7] modulation frequency written into every sub-image (big-endian)
// A frame that converts must give finite distances and coordinates.
#include "k40/depth.h"
#include "k40/device_table.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kSlot = 9;
constexpr size_t kSub = 38912;

void fillSlot() {
  static int marker = 0;
  auto &e = orv::k40::device_container[kSlot];
  e.handle = reinterpret_cast<usb_dev_handle *>(&marker);
  e.dx = orv::k40::defaultDirectionsX();
  e.dy = orv::k40::defaultDirectionsY();
  e.dz = orv::k40::defaultDirectionsZ();
  e.in_use = 1;
}

void putWord(std::vector<uint8_t> &f, size_t at, uint32_t v) {
  if (at + 4 > f.size()) return;
  f[at] = uint8_t(v >> 24), f[at + 1] = uint8_t(v >> 16), f[at + 2] = uint8_t(v >> 8), f[at + 3] = uint8_t(v);
}

bool finite(const std::vector<float> &v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace orv::k40;
  if (size < 9) return 0;
  fillSlot();
  const uint8_t *tile = data + 8;
  const size_t tileLen = size - 8;
  const size_t lengths[] = {kSub, 2 * kSub, 3 * kSub, 4 * kSub, kSub - 1, kSub + 1, 4 * kSub - 1, tileLen};
  const size_t len = lengths[data[0] & 7];
  std::vector<uint8_t> frame(len);
  for (size_t i = 0; i < len; ++i) frame[i] = tile[i % tileLen];
  const uint32_t hz = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
  for (size_t s = 0; s < 4; ++s) {
    if (!(data[2] & 0x40)) putWord(frame, s * kSub + 4 * 13, ((data[1] >> (2 * s)) & 3) + 1);
    putWord(frame, s * kSub + 4 * 98, hz);
  }
  if (data[2] & 0x80) putWord(frame, 4 * 13, 5);

  setBilateralStatus(kSlot, (data[2] & 0x10) ? 1 : 0);
  setBilateralWindow(kSlot, uint8_t(3 + 2 * ((data[2] & 0x0F) % 3)));
  const int flags = (data[2] & 0x20) ? kDistanceMetres : kDistanceRawPhase;
  const auto frameLen = uint32_t(len);

  std::vector<float> f(19200), x(19200), y(19200), z(19200);
  std::vector<uint32_t> u32(19200);
  std::vector<uint16_t> u16(19200);
  uint8_t sub = 0;
  if (calcDistances(kSlot, frame.data(), frameLen, f.data(), 76800, flags, &sub) == kDepthOk) {
    if (sub > 3 || !finite(f)) std::abort();
  }
  calcAmplitudes(frame.data(), frameLen, f.data(), 76800, &sub);
  calcFlags(frame.data(), frameLen, u32.data(), 76800, &sub);
  calc_phases(frame.data(), frameLen, u16.data(), 38400, data[3] % 6 - 1);
  calc_intensities(frame.data(), frameLen, u16.data(), 38400);
  if (calc3Dcoordinates(kSlot, frame.data(), frameLen, x.data(), y.data(), z.data(), &sub) == kDepthOk) {
    if (!finite(x) || !finite(y) || !finite(z)) std::abort();
  }
  return 0;
}
