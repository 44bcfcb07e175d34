// The built-in viewing directions of the K40's 19200 pixels: a pinhole lens
// with radial and tangential distortion, undistorted by five fixed-point
// rounds, normalised, and quantised like a calibration file with divisor
// 32767. Computed once, on first use (a function-local static, so concurrent
// first calls wait for the one construction).
#include "k40/device_table.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace orv::k40 {
namespace {

constexpr double kCx = 77.050613, kFx = 104.11905;
constexpr double kCy = 59.439195, kFy = 103.58801;
constexpr double kK1 = -0.2226095, kK2 = 0.0630225;
constexpr double kP1 = 0.0028651227, kP2 = 0.0014459962;
constexpr double kQuantum = 32767.0;
constexpr int kUndistortRounds = 5;

struct Tables {
  std::vector<float> x, y, z;
};

float quantise(double v) {
  const auto n = static_cast<int16_t>(static_cast<int32_t>(std::trunc(v * kQuantum)));
  return static_cast<float>(n) / static_cast<float>(kQuantum);
}

Tables build() {
  Tables t;
  t.x.resize(kPixelCount);
  t.y.resize(kPixelCount);
  t.z.resize(kPixelCount);
  for (int r = 0; r < kImageHeight; ++r) {
    for (int c = 0; c < kImageWidth; ++c) {
      const double x0 = (c - kCx) / kFx, y0 = (r - kCy) / kFy;
      double x = x0, y = y0;
      for (int i = 0; i < kUndistortRounds; ++i) {
        const double q = x * x + y * y;
        const double s = 1.0 / (1.0 + kK1 * q + kK2 * q * q);
        const double ex = 2.0 * kP1 * x * y + kP2 * (q + 2.0 * x * x);
        const double ey = kP1 * (q + 2.0 * y * y) + 2.0 * kP2 * x * y;
        const double nx = (x0 - ex) * s, ny = (y0 - ey) * s;
        x = nx;
        y = ny;
      }
      const double len = std::sqrt(x * x + y * y + 1.0);
      const size_t i = size_t(r) * kImageWidth + c;
      t.x[i] = quantise(x / len);
      t.y[i] = quantise(y / len);
      t.z[i] = quantise(1.0 / len);
    }
  }
  return t;
}

const Tables &tables() {
  static const Tables t = build();
  return t;
}

} // namespace

const float *defaultDirectionsX() { return tables().x.data(); }
const float *defaultDirectionsY() { return tables().y.data(); }
const float *defaultDirectionsZ() { return tables().z.data(); }

} // namespace orv::k40
