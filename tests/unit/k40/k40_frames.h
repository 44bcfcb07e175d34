// Raw K40 frames for the depth conversion tests, built from the layout the
// device sends: 38912-byte sub-images of a 512-byte big-endian header and
// 160 x 120 little-endian pixels, each row stored mirrored.
#pragma once

#include "k40/device_table.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace k40test {

constexpr size_t kSub = 38912;

class RawFrame {
public:
  explicit RawFrame(std::initializer_list<uint32_t> types, uint32_t hz = 20000000) : bytes_(types.size() * kSub) {
    uint32_t s = 0;
    for (uint32_t t : types) {
      word(s, 13, t);
      word(s, 98, hz);
      ++s;
    }
  }
  void word(uint32_t sub, uint32_t index, uint32_t value) {
    uint8_t *p = &bytes_[sub * kSub + 4 * index];
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
  }
  // Stored element `j` of row `r`, as the device writes it.
  void stored(uint32_t sub, int r, int j, uint16_t v) {
    uint8_t *p = &bytes_[sub * kSub + 512 + 2 * (size_t(r) * 160 + j)];
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
  // The value of image pixel (r, c).
  void pixel(uint32_t sub, int r, int c, uint16_t v) { stored(sub, r, 159 - c, v); }
  void fill(uint32_t sub, uint16_t v) {
    for (int r = 0; r < 120; ++r)
      for (int c = 0; c < 160; ++c) pixel(sub, r, c, v);
  }
  const uint8_t *data() const { return bytes_.data(); }
  uint32_t size() const { return uint32_t(bytes_.size()); }
  std::vector<uint8_t> &bytes() { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
};

// Fills one slot of the device table as an open device would, and frees it.
class FilledSlot {
public:
  explicit FilledSlot(int slot) : slot_(slot) {
    auto &e = orv::k40::device_container[slot];
    e.handle = reinterpret_cast<usb_dev_handle *>(&marker_);
    e.dx = orv::k40::defaultDirectionsX();
    e.dy = orv::k40::defaultDirectionsY();
    e.dz = orv::k40::defaultDirectionsZ();
    e.bilateral_status = 0;
    e.bilateral_window = 3;
    e.in_use = 1;
  }
  ~FilledSlot() {
    auto &e = orv::k40::device_container[slot_];
    e.in_use = 0;
    e.handle = nullptr;
  }
  FilledSlot(const FilledSlot &) = delete;
  FilledSlot &operator=(const FilledSlot &) = delete;
  int slot() const { return slot_; }

private:
  int slot_;
  int marker_ = 0;
};

} // namespace k40test
