// The K40 driver's process-wide device table: ten slots, each an open camera
// with its exchange mutex, the direction tables used for 3D coordinates and the
// smoothing switch of its distances. The driver fills and clears slots on the
// thread that opens or closes a handle; the depth conversion reads them.
#pragma once

#include "support/platform.h"

#include <atomic>
#include <cstdint>

struct usb_dev_handle;
struct usb_device;

namespace orv::k40 {

inline constexpr int kSlotCount = 10;
inline constexpr int kImageWidth = 160;
inline constexpr int kImageHeight = 120;
inline constexpr int kPixelCount = kImageWidth * kImageHeight;

struct DeviceEntry {
  // Written by the driver through std::atomic_ref, so that a thread checking a
  // slot while another closes it reads either value, never a torn one.
  usb_dev_handle *handle = nullptr;
  usb_device *device = nullptr;
  // Read again before every transfer of an exchange: a slot released meanwhile
  // ends the exchange as a failed transfer.
  std::atomic<int32_t> in_use{0};
  Mutex mutex = nullptr;
  const float *dx = nullptr;
  const float *dy = nullptr;
  const float *dz = nullptr;
  std::atomic<uint8_t> bilateral_status{0};
  std::atomic<uint8_t> bilateral_window{3};
};

// The table itself (defined by the driver).
extern DeviceEntry device_container[kSlotCount];

// A slot that holds an open device: number 0..9, in use, handle set.
inline bool slotUsable(int slot) {
  return static_cast<unsigned>(slot) < static_cast<unsigned>(kSlotCount) &&
         device_container[slot].in_use.load(std::memory_order_acquire) != 0 &&
         std::atomic_ref<usb_dev_handle *>(device_container[slot].handle).load(std::memory_order_acquire) != nullptr;
}

// The built-in direction tables (defined by the depth conversion): unit
// viewing rays of the 19200 pixels, row-major from the top-left pixel.
const float *defaultDirectionsX();
const float *defaultDirectionsY();
const float *defaultDirectionsZ();

} // namespace orv::k40
