// Placeholder direction tables until the depth conversion provides the real
// ones: every ray is zero.
#include "k40/device_table.h"

namespace orv::k40 {
namespace {
const float kZeroDirections[kPixelCount] = {};
} // namespace

const float *defaultDirectionsX() { return kZeroDirections; }
const float *defaultDirectionsY() { return kZeroDirections; }
const float *defaultDirectionsZ() { return kZeroDirections; }

} // namespace orv::k40
