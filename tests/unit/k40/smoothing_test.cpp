// The shiftable bilateral filter and its parts: window checks with their line
// on standard error, the Gaussian kernel, zero padding of the separable
// filter, the local-range estimate, the raised cosine of order 1 used on
// distances in metres, and the inputs whose literal evaluation breaks down:
// a flat image (order 0) and raw phase values (order up to millions).
#include "k40/smoothing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace orv::k40;

constexpr int kRows = 120, kCols = 160;

std::vector<float> image(int rows, int cols, const std::function<float(int, int)> &f) {
  std::vector<float> v(size_t(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) v[size_t(r) * cols + c] = f(r, c);
  return v;
}

bool allFinite(const std::vector<float> &v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The raised-cosine bilateral filter of order n written out per neighbour,
// in double precision: sum g K f / sum g K over the window inside the image,
// K(t) = cos(gamma t)^n.
std::vector<float> raisedCosineReference(const std::vector<float> &in, int rows, int cols, int w, float sigmaS,
                                         double gamma, double n) {
  std::vector<float> kernel(size_t(w) * w);
  fspecial_gauss(w, sigmaS, kernel.data());
  std::vector<float> out(in.size());
  const int h = w / 2;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      double num = 0, den = 0;
      const double fx = in[size_t(y) * cols + x];
      for (int dy = -h; dy <= h; ++dy)
        for (int dx = -h; dx <= h; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
          const double fy = in[size_t(yy) * cols + xx];
          const double k = kernel[size_t(dy + h) * w + dx + h] * std::pow(std::cos(gamma * (fy - fx)), n);
          num += k * fy;
          den += k;
        }
      out[size_t(y) * cols + x] = float(num / den);
    }
  return out;
}

TEST(K40Smoothing, InvalidWindowsWriteTheirLineAndFail) {
  const auto in = image(8, 8, [](int r, int c) { return float(r + c); });
  for (int w : {4, 1, 2, 0, -3, 8}) {
    std::vector<float> out(in.size(), -5.0f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(shiftableBF(in.data(), out.data(), 8, 8, 20, 30, w, 0.01f), -1) << w;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "window size has to be an odd value >= 3\n") << w;
    EXPECT_EQ(out, std::vector<float>(in.size(), -5.0f)) << w;
  }
}

TEST(K40Smoothing, GaussianKernel) {
  float k[9];
  fspecial_gauss(3, 20.0f, k);
  float sum = 0;
  for (float v : k) sum += v;
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  // Before normalisation: 1 in the centre, exp(-1/800) on the edges,
  // exp(-2/800) in the corners.
  EXPECT_NEAR(k[1] / k[4], std::exp(-1.0 / 800), 1e-6);
  EXPECT_NEAR(k[0] / k[4], std::exp(-2.0 / 800), 1e-6);
  EXPECT_NEAR(k[4], 1.0 / (1 + 4 * std::exp(-1.0 / 800) + 4 * std::exp(-2.0 / 800)), 1e-7);
  EXPECT_EQ(k[0], k[8]);
  EXPECT_EQ(k[3], k[5]);
  // No spread: the identity, never 0/0.
  fspecial_gauss(3, 0.0f, k);
  EXPECT_EQ(k[4], 1.0f);
  EXPECT_EQ(k[0], 0.0f);
}

TEST(K40Smoothing, SeparableFilterPadsWithZeros) {
  float k[9];
  fspecial_gauss(3, 1.0f, k);
  const std::vector<float> ones(25, 1.0f);
  std::vector<float> out(25, -1.0f);
  ASSERT_EQ(imfilter_sep(ones.data(), k, out.data(), 5, 5, 3), 0);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) {
      const bool border = r == 0 || c == 0 || r == 4 || c == 4;
      if (border) EXPECT_LT(out[r * 5 + c], 0.99f) << r << "," << c;
      else EXPECT_NEAR(out[r * 5 + c], 1.0f, 1e-6) << r << "," << c;
    }
  // A corner sees only the 2 x 2 part of the kernel inside the image.
  EXPECT_NEAR(out[0], k[4] + k[5] + k[7] + k[8], 1e-6);
  EXPECT_NEAR(out[2], k[3] + k[4] + k[5] + k[6] + k[7] + k[8], 1e-6);
  // A single spike spreads into the kernel itself (correlation, symmetric).
  std::vector<float> spike(25, 0.0f);
  spike[12] = 1.0f;
  ASSERT_EQ(imfilter_sep(spike.data(), k, out.data(), 5, 5, 3), 0);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[(1 + i / 3) * 5 + 1 + i % 3], k[i], 1e-7);
}

struct RangeCase {
  int rows, cols, w;
  std::function<float(int, int)> f;
  float expected;
};

TEST(K40Smoothing, LocalRange) {
  const RangeCase cases[] = {
      {9, 11, 3, [](int r, int c) { return r == 4 && c == 5 ? 5.0f : 0.0f; }, 5.0f},
      {9, 11, 3, [](int r, int c) { return r == 0 && c == 0 ? 5.0f : 0.0f; }, 5.0f},
      {9, 11, 3, [](int r, int c) { return r == 8 && c == 10 ? 5.0f : 0.0f; }, 5.0f},
      {7, 10, 3, [](int, int c) { return float(c); }, 1.0f},
      {7, 10, 5, [](int, int c) { return float(c); }, 2.0f},
      {12, 10, 7, [](int r, int) { return float(2 * r); }, 6.0f},
      {6, 6, 3, [](int, int) { return 3.0f; }, 0.0f},
  };
  for (const auto &rc : cases) {
    const auto in = image(rc.rows, rc.cols, rc.f);
    EXPECT_EQ(maxFilter(in.data(), rc.rows, rc.cols, rc.w), rc.expected) << rc.rows << "x" << rc.cols << " w " << rc.w;
  }
}

// Distances in metres with range sigma 30: order 1, two terms of weight 1/2
// at angles -1/30 and +1/30, together the kernel cos(t / 30).
TEST(K40Smoothing, OrderOneIsTheCosineKernel) {
  const auto in = image(kRows, kCols, [](int r, int c) { return 1.0f + 0.02f * float(c % 17) + 0.5f * float(r > 60); });
  for (int w : {3, 5, 7}) {
    std::vector<float> out(in.size());
    ASSERT_EQ(shiftableBF(in.data(), out.data(), kRows, kCols, 20, 30, w, 0.01f), 1);
    const auto ref = raisedCosineReference(in, kRows, kCols, w, 20.0f, 1.0 / 30.0, 1.0);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], ref[i], 2e-5) << "w " << w << " pixel " << i;
  }
  // Without truncation (range sigma above 40, or no tolerance) order 1 keeps
  // both terms as well.
  struct NoTruncation {
    int sigmaR;
    float tol;
  };
  for (const auto &nt : {NoTruncation{50, 0.01f}, NoTruncation{30, 0.0f}}) {
    std::vector<float> out(in.size());
    ASSERT_EQ(shiftableBF(in.data(), out.data(), kRows, kCols, 20, nt.sigmaR, 5, nt.tol), 1);
    const auto ref = raisedCosineReference(in, kRows, kCols, 5, 20.0f, 1.0 / nt.sigmaR, 1.0);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], ref[i], 2e-5) << nt.sigmaR << " pixel " << i;
  }
}

// Order 1 term by term, as written: two spatial filterings each of the
// cos- and sin-modulated images at angles -gamma and +gamma, weight 1/2 each.
// The filter gives the same bits.
TEST(K40Smoothing, OrderOneMatchesTheTermByTermConstruction) {
  const auto in = image(kRows, kCols, [](int r, int c) { return 0.5f + 0.013f * float((r * 7 + c * 3) % 29) + float(c > 99); });
  const size_t n = in.size();
  for (int w : {3, 5, 7}) {
    std::vector<float> kernel(size_t(w) * w);
    fspecial_gauss(w, 20.0f, kernel.data());
    const float gamma = float(1.0 / (std::sqrt(1.0) * 30));
    std::vector<float> a1(n, 0.0f), a2(n, 0.0f), c(n), s(n), fc(n), fs(n), p1(n), p2(n), p3(n), p4(n);
    for (int k = 0; k <= 1; ++k) {
      const float weight = 1.0f / 2.0f;
      const float theta = (2.0f * float(k) - 1.0f) * gamma;
      for (size_t i = 0; i < n; ++i) {
        c[i] = float(std::cos(double(theta * in[i])));
        s[i] = float(std::sin(double(theta * in[i])));
        fc[i] = c[i] * in[i];
        fs[i] = s[i] * in[i];
      }
      ASSERT_EQ(imfilter_sep(fc.data(), kernel.data(), p1.data(), kRows, kCols, w), 0);
      ASSERT_EQ(imfilter_sep(fs.data(), kernel.data(), p2.data(), kRows, kCols, w), 0);
      ASSERT_EQ(imfilter_sep(c.data(), kernel.data(), p3.data(), kRows, kCols, w), 0);
      ASSERT_EQ(imfilter_sep(s.data(), kernel.data(), p4.data(), kRows, kCols, w), 0);
      for (size_t i = 0; i < n; ++i) {
        a1[i] += weight * (p2[i] * s[i] + p1[i] * c[i]);
        a2[i] += weight * (p4[i] * s[i] + p3[i] * c[i]);
      }
    }
    std::vector<float> out(n);
    ASSERT_EQ(shiftableBF(in.data(), out.data(), kRows, kCols, 20, 30, w, 0.01f), 1);
    for (size_t i = 0; i < n; ++i) {
      const float literal = (a2[i] > -0.0001 && a2[i] < 0.0001) ? in[i] : a1[i] / a2[i];
      ASSERT_EQ(out[i], literal) << "w " << w << " pixel " << i;
    }
  }
}

TEST(K40Smoothing, FlatImageGivesTheNormalisedGaussian) {
  for (float level : {0.0f, 2.5f, 65535.0f}) {
    const std::vector<float> in(size_t(kRows) * kCols, level);
    std::vector<float> out(in.size(), -1.0f);
    ASSERT_EQ(shiftableBF(in.data(), out.data(), kRows, kCols, 20, 30, 5, 0.01f), 1);
    ASSERT_TRUE(allFinite(out)) << level;
    for (float v : out) ASSERT_NEAR(v, level, 1e-6 * std::max(1.0f, level)) << level;
  }
}

// A step far above the range sigma stays a step; with range sigma 30 on
// metres the filter is close to a plain Gaussian blur (measured below).
TEST(K40Smoothing, StepEdges) {
  const auto tall = image(kRows, kCols, [](int, int c) { return c < 80 ? 0.0f : 100.0f; });
  std::vector<float> out(tall.size());
  ASSERT_EQ(shiftableBF(tall.data(), out.data(), kRows, kCols, 20, 10, 5, 0.01f), 1); // order 41
  for (int c = 0; c < kCols; ++c) {
    const float v = out[60 * kCols + c];
    if (c < 80) EXPECT_LT(v, 2.0f) << c;
    else EXPECT_GT(v, 98.0f) << c;
  }

  const auto metres = image(kRows, kCols, [](int, int c) { return c < 80 ? 1.0f : 3.0f; });
  ASSERT_EQ(shiftableBF(metres.data(), out.data(), kRows, kCols, 20, 30, 5, 0.01f), 1);
  const float *row = &out[60 * kCols];
  for (int c = 77; c <= 82; ++c) ::testing::Test::RecordProperty("edge_col_" + std::to_string(c), std::to_string(row[c]));
  EXPECT_FLOAT_EQ(row[70], 1.0f);
  EXPECT_FLOAT_EQ(row[90], 3.0f);
  // Window 5 reaches two pixels across the edge: 1.4, 1.8 | 2.2, 2.6.
  EXPECT_NEAR(row[78], 1.4f, 0.05f);
  EXPECT_NEAR(row[79], 1.8f, 0.05f);
  EXPECT_NEAR(row[80], 2.2f, 0.05f);
  EXPECT_NEAR(row[81], 2.6f, 0.05f);
}

// Raw phase values: a 1 | 65535 step gives an order near 1.9 million, a
// smooth ramp one near 91; both stay finite and keep their shape.
TEST(K40Smoothing, RawPhaseOrdersStayFinite) {
  const auto step = image(kRows, kCols, [](int, int c) { return c < 80 ? 1.0f : 65535.0f; });
  std::vector<float> out(step.size(), -1.0f);
  for (int w : {3, 7}) {
    ASSERT_EQ(shiftableBF(step.data(), out.data(), kRows, kCols, 20, 30, w, 0.01f), 1);
    ASSERT_TRUE(allFinite(out));
    for (int c = 0; c < kCols; ++c) {
      const float v = out[60 * kCols + c];
      if (c < 80) EXPECT_NEAR(v, 1.0f, 1e-3) << c;
      else EXPECT_NEAR(v, 65535.0f, 0.1f) << c;
    }
  }

  // Local range 141: order 0.405 * (141 / 30)^2 -> 9 is small; 450 -> 91.
  const auto ramp = image(kRows, kCols, [](int r, int c) { return 20000.0f + 150.0f * c + 10.0f * r; });
  ASSERT_EQ(shiftableBF(ramp.data(), out.data(), kRows, kCols, 20, 30, 7, 0.01f), 1);
  ASSERT_TRUE(allFinite(out));
  // Inside the image a linear ramp is its own smoothing.
  for (int c = 10; c < kCols - 10; ++c) EXPECT_NEAR(out[60 * kCols + c], ramp[60 * kCols + c], 1.0f) << c;
}

// Orders above 33, whose binomial coefficients no longer fit 32 bits, with
// few enough terms for the term-by-term filtering: the weights from log space
// give the raised cosine within the tolerance.
TEST(K40Smoothing, LogSpaceWeightsMatchTheRaisedCosine) {
  const auto in = image(40, 50, [](int r, int c) { return 400.0f * float((r / 7 + c / 9) % 3) + float(c); });
  // Window 7 runs the terms one by one; window 3 has fewer pixels than
  // distinct terms and evaluates the kernel per neighbour.
  for (int w : {7, 3}) {
    const float t = maxFilter(in.data(), 40, 50, w);
    const double n = std::ceil(0.405 * std::pow(double(t / 30.0f), 2));
    ASSERT_GT(n, 33);
    std::vector<float> out(in.size());
    ASSERT_EQ(shiftableBF(in.data(), out.data(), 40, 50, 20, 30, w, 0.01f), 1);
    const auto ref = raisedCosineReference(in, 40, 50, w, 20.0f, 1.0 / (std::sqrt(n) * 30.0), n);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], ref[i], 0.02 * t) << "w " << w << " pixel " << i;
  }
}

} // namespace
