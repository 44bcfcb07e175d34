// The shiftable bilateral filter and its parts: window checks with their line
// on standard error, the Gaussian kernel, zero padding of the separable
// filter, the local-range estimate, the raised cosine of order 1 used on
// distances in metres, and the inputs whose literal evaluation breaks down:
// a flat image (order 0) and raw phase values (order up to millions).
#include "k40/smoothing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
      // The filter computes its sines and cosines itself: a few float steps apart.
      ASSERT_NEAR(out[i], literal, 2e-6f * std::max(1.0f, std::fabs(literal))) << "w " << w << " pixel " << i;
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

// The smoothing's results are kept: outputs of the filter as it was before its
// loops were vectorised, at 64 pixels of each of two scenes (a distance image
// in metres, where one term suffices, and values with a 150-unit step, where
// several terms run), for windows 3, 5 and 7. Today's results must stay within
// 2e-5 of them (metres, or relative above 1).
namespace {

std::vector<float> referenceScene(int kind) {
  std::vector<float> d(19200);
  uint32_t noise = 12345;
  for (int r = 0; r < 120; ++r)
    for (int c = 0; c < 160; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const float u = float(noise >> 16) / 65535.0f - 0.5f;
      float v;
      if (kind == 0) { // metres: wall, box, floor, noise
        v = 3.0f;
        if (r > 80) v = 3.0f - 0.04f * float(r - 80);
        if (r > 30 && r < 75 && c > 50 && c < 110) v = 1.2f;
        v += 0.01f * u;
      } else { // millimetre-like values: a 150-unit step over a 1000 base
        v = 1000.0f + (c > 70 ? 150.0f : 0.0f) + 0.3f * float(r) + 2.0f * u;
      }
      d[size_t(r) * 160 + c] = v;
    }
  return d;
}

struct ReferenceOutput {
  int scene;
  int window;
  float values[64];
};
const ReferenceOutput kReferenceOutputs[] = {
    {0, 3, {2.99632621, 1.20045209, 2.28001118, 3.00069475, 2.99957538, 3.00115561, 3.00114894, 1.92143428, 2.99990273, 2.75981212, 2.99918842, 1.19907391, 1.67890489, 1.19941509, 2.51998353, 3.00043607, 3.00023603, 3.00150919, 2.99913311, 2.15914655, 3.00057364, 2.98596406, 2.99935651, 1.19990826, 1.91972542, 1.19968057, 2.76029491, 2.99954009, 2.99971771, 1.55996931, 2.99990582, 2.39913607, 3.00137401, 3.00067449, 2.99955058, 2.99890327, 2.15909171, 3.00025868, 2.98535657, 3.00048566, 3.00073195, 1.80060077, 2.99917531, 2.64033198, 2.9987855, 2.9990356, 1.56027365, 3.00063467, 2.40049648, 2.99978018, 2.59964752, 2.9992857, 1.20018291, 2.0388422, 1.20137525, 2.88048434, 2.99809003, 2.99919772, 1.80006444, 3.00103641, 2.63957787, 2.999892, 1.19981933, 1.45836616}},
    {0, 5, {2.99875784, 1.20031118, 2.28039241, 2.64138579, 2.99974418, 3.00017166, 2.99993443, 1.92055225, 2.99976778, 2.76053476, 3.00023746, 1.1998632, 1.67928636, 1.19925082, 2.51981354, 2.9998455, 3.0006938, 3.00134563, 2.99993038, 2.15974975, 3.00034618, 2.97527385, 2.99970746, 1.19948423, 1.91986108, 1.19923615, 2.76025844, 2.99959207, 2.99938774, 1.56081831, 3.00009298, 2.39931273, 3.00042558, 3.00072718, 3.00048566, 2.99997902, 2.1599443, 2.99906015, 2.97487664, 2.99993086, 2.99973607, 1.80007255, 2.99959207, 2.64046097, 2.9990356, 3.00025129, 1.55988348, 3.00039768, 2.39946175, 3.00026274, 2.56831145, 3.00019741, 1.55849302, 2.03973508, 1.55855787, 2.88032746, 2.99951959, 2.99933672, 1.79957581, 3.00032258, 2.63981485, 3.00042486, 1.19944596, 1.47938621}},
    {0, 7, {2.99966931, 1.20009899, 2.27974772, 2.48818159, 2.99928474, 3.00028825, 3.00027752, 1.92024362, 3.00018501, 2.76074076, 3.00002384, 1.20014858, 1.67941296, 1.19950211, 2.51967573, 3.00021005, 3.0002811, 3.00049829, 2.99988413, 2.16015649, 2.99995542, 2.96534252, 3.00009656, 1.19932866, 1.91950476, 1.19989097, 2.76023674, 2.99993205, 2.99967694, 1.56047142, 3.00018287, 2.39931583, 3.00025678, 3.00003195, 3.00024915, 2.99995303, 2.15959167, 2.99948096, 2.9653616, 2.99979067, 2.99949884, 1.79990506, 2.99998546, 2.6401372, 2.99957991, 3.00054383, 1.55980623, 3.0002737, 2.39955163, 3.0000751, 2.55944061, 3.00018835, 1.71170354, 2.03953552, 1.71220183, 2.88025355, 3.00003934, 2.99960804, 1.7999047, 2.99996781, 2.63986683, 3.00074744, 1.19938266, 1.49969327}},
    {1, 3, {999.4151, 1165.09009, 1179.40247, 1158.83899, 1173.01514, 1152.63147, 1167.03027, 1182.38672, 1160.48071, 1025.76941, 1154.03796, 1019.31506, 1183.68066, 1013.0827, 1177.5968, 1006.9881, 1171.34766, 1000.9021, 1164.82642, 1030.12854, 1158.81482, 1023.85809, 1152.27136, 1017.68152, 1182.04492, 1011.33636, 1175.85925, 1005.00763, 1169.44324, 1034.79333, 1163.18127, 1028.32727, 1157.17493, 1022.33514, 1150.51001, 1015.68085, 1180.11841, 1009.65198, 1173.73657, 1003.39722, 1167.84668, 1033.12, 1161.23511, 1026.76599, 1154.85754, 1020.20734, 1184.85461, 1014.22711, 1178.59912, 1007.75604, 1172.00122, 1001.35699, 1165.93652, 1030.96802, 1159.87476, 1024.99719, 1152.91785, 1018.43939, 1183.01245, 1012.5069, 1176.61572, 1005.97845, 1170.36353, 1035.22583}},
    {1, 5, {1000.05042, 1165.06189, 1179.47864, 1158.69385, 1173.04871, 1152.43481, 1166.78735, 1182.27234, 1160.45374, 1025.9082, 1154.24768, 1019.47321, 1183.75684, 1013.0498, 1177.56311, 1006.87, 1171.43909, 1000.86951, 1164.98584, 1030.24963, 1158.76941, 1023.84839, 1152.34155, 1017.59656, 1182.07178, 1011.24762, 1175.85193, 1005.01807, 1169.37732, 1034.96326, 1163.21838, 1028.36304, 1156.98535, 1022.34595, 1150.69678, 1015.89587, 1180.2887, 1009.41241, 1173.76904, 1003.28625, 1167.64783, 1033.01428, 1161.31848, 1026.7915, 1154.90771, 1020.45044, 1184.77661, 1014.17981, 1178.39246, 1007.85236, 1172.12598, 1001.53912, 1165.88184, 1031.14648, 1159.59473, 1024.96619, 1153.20361, 1018.4671, 1182.91479, 1012.36407, 1176.66309, 1006.0849, 1170.2887, 1035.29102}},
    {1, 7, {1000.38129, 1165.01929, 1179.34973, 1158.73999, 1172.95715, 1152.45825, 1166.85632, 1182.1853, 1160.53723, 1026.0033, 1154.20508, 1019.52869, 1183.78223, 1013.09979, 1177.5354, 1006.94287, 1171.35681, 1000.84894, 1164.97632, 1030.33081, 1158.69141, 1023.90796, 1152.41943, 1017.56525, 1182.00049, 1011.3786, 1175.84778, 1005.08569, 1169.43518, 1034.89392, 1163.23621, 1028.36353, 1156.95166, 1022.20728, 1150.79834, 1015.89093, 1180.21826, 1009.49664, 1173.91174, 1003.25861, 1167.60059, 1032.98083, 1161.39722, 1026.72656, 1155.0166, 1020.50897, 1184.76123, 1014.15509, 1178.41003, 1007.815, 1172.11292, 1001.53717, 1165.83679, 1031.10681, 1159.63647, 1024.95154, 1153.30737, 1018.52136, 1182.98047, 1012.29327, 1176.67346, 1006.14923, 1170.27625, 1035.22742}},
};

TEST(K40Smoothing, ResultsMatchTheReferenceOutputs) {
  for (const ReferenceOutput &ref : kReferenceOutputs) {
    SCOPED_TRACE(::testing::Message() << "scene " << ref.scene << " window " << ref.window);
    std::vector<float> in = referenceScene(ref.scene), out(19200);
    ASSERT_EQ(orv::k40::shiftableBF(in.data(), out.data(), 120, 160, 20, 30, ref.window, 0.01f), 1);
    for (int k = 0; k < 64; ++k) {
      const size_t i = (size_t(k) * 7919u + (k % 2 ? 159u : 0u)) % 19200u;
      EXPECT_NEAR(out[i], ref.values[k], 2e-5 * std::max(1.0f, std::fabs(ref.values[k]))) << "pixel " << i;
    }
  }
}

} // namespace
