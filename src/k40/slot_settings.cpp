// The depth conversion with the settings a driver slot keeps: the direction
// tables in use and the smoothing of distances. The slot is read once per
// call; the conversion itself (k40/depth.cpp) never looks at the table.
#include "k40/depth.h"
#include "k40/device_table.h"

namespace orv::k40 {
namespace {

DeviceEntry *usableSlot(int slot) { return slotUsable(slot) ? &device_container[slot] : nullptr; }

} // namespace

bool slotDepthSettings(int slot, DepthSettings &out) {
  const DeviceEntry *entry = usableSlot(slot);
  if (!entry) return false;
  out.dx = entry->dx;
  out.dy = entry->dy;
  out.dz = entry->dz;
  out.smooth = entry->bilateral_status.load(std::memory_order_relaxed) != 0;
  out.window = entry->bilateral_window.load(std::memory_order_relaxed);
  return true;
}

int calcDistances(int slot, const uint8_t *data, uint32_t dataLen, float *out, uint32_t outSize, int flags,
                  uint8_t *subImageOut) {
  DepthSettings settings;
  if (!slotDepthSettings(slot, settings)) return kDepthInvalidSlot;
  return distances(data, dataLen, out, outSize, flags, settings, subImageOut);
}

int calc3Dcoordinates(int slot, const uint8_t *data, uint32_t dataLen, float *x, float *y, float *z,
                      uint8_t *subImageOut) {
  DepthSettings settings;
  if (!slotDepthSettings(slot, settings)) return kDepthInvalidSlot;
  return coordinates3D(data, dataLen, x, y, z, settings, subImageOut);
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
