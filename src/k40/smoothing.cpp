// The shiftable bilateral filter. With range sigma sigmaR the Gaussian range
// kernel is approximated by cos(gamma t)^N = sum_k C(N,k)/2^N cos((2k-N) gamma t),
// gamma = 1/(sqrt(N) sigmaR), with N chosen from the largest local range T so
// that gamma T stays near pi/2. Each term k is a spatial filtering of
// cos/sin-modulated images; terms k and N-k have opposite angles, so their
// contributions are equal and one filtering serves both.
//
// Two inputs the plain construction cannot handle are decided here:
//  - a flat image (T = 0) gives N = 0; its single term gets the angle 0, so
//    the result is the input smoothed by the Gaussian normalised over the
//    pixels inside the image (never 0 times infinity);
//  - large N (raw phase values: T up to 65535 gives N near 1.9 million): the
//    binomial weights are taken in log space (lgamma), never as a 32-bit
//    integer over 2^N, and the tolerance truncation is found from the first
//    term that can matter. When more distinct terms remain than the window
//    has pixels, the same raised-cosine kernel is evaluated directly per
//    neighbour instead, so the work per frame is bounded whatever N is.
#include "k40/smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace orv::k40 {
namespace {

constexpr char kWindowMessage[] = "window size has to be an odd value >= 3\n";
static_assert(sizeof(kWindowMessage) - 1 == 40);

// Binomial coefficients C(N, k) up to N = 33 fit a signed 32-bit integer;
// there the weights are formed exactly as C / 2^N in single precision.
constexpr double kLargestExactOrder = 33;
// Accumulators whose magnitude stays below this keep the input value.
constexpr double kSmallestDenominator = 0.0001;
// Walking the truncation sum past this many terms means the direct kernel
// evaluation is cheaper anyway.
constexpr int64_t kTruncationWalkLimit = int64_t{1} << 16;

// Working arrays of the calling thread, kept between calls: smoothing one
// frame after another then neither allocates nor touches fresh pages.
enum Buffer {
  kA1, kA2, kCos, kSin, kFCos, kFSin, kP1, kP2, kP3, kP4, kKernel, kPadded, kColumn, kGains,
  kImage, kOriginal, kPrefix, kSuffix, kLine, kBufferCount
};

class Workspace {
public:
  float *get(Buffer b, size_t n) {
    auto &v = floats_[b];
    if (v.size() < n) v.resize(n);
    return v.data();
  }
  double *getDouble(int b, size_t n) {
    auto &v = doubles_[b];
    if (v.size() < n) v.resize(n);
    return v.data();
  }

private:
  std::vector<float> floats_[kBufferCount];
  std::vector<double> doubles_[2];
};

Workspace &workspace() {
  thread_local Workspace w;
  return w;
}

// Separable filtering with zero padding on the workspace's buffers.
class SepFilter {
public:
  SepFilter(Workspace &ws, const float *kernel, int rows, int cols, int n)
      : rows_(rows), cols_(cols), n_(n), h_(n / 2), pc_(cols + 2 * h_) {
    g_ = ws.get(kGains, size_t(n));
    const size_t padded = size_t(rows + 2 * h_) * size_t(pc_);
    padded_ = ws.get(kPadded, padded);
    v_ = ws.get(kColumn, size_t(pc_));
    std::fill(padded_, padded_ + padded, 0.0f);
    for (int r = 0; r < n; ++r) {
      float sum = 0.0f;
      for (int j = 0; j < n; ++j) sum += kernel[size_t(r) * n + j];
      g_[r] = sum;
    }
  }

  void run(const float *in, float *out) {
    // The border of the padded copy is never written: it stays zero.
    for (int y = 0; y < rows_; ++y)
      std::memcpy(&padded_[size_t(y + h_) * pc_ + h_], in + size_t(y) * cols_, sizeof(float) * size_t(cols_));
    float *__restrict v = v_;
    const float *g = g_;
    const int pc = pc_, cols = cols_;
    for (int y = 0; y < rows_; ++y) {
      std::fill(v, v + pc, 0.0f);
      for (int k = 0; k < n_; ++k) {
        const float *__restrict p = &padded_[size_t(y + k) * pc];
        const float gk = g[k];
        for (int x = 0; x < pc; ++x) v[x] += p[x] * gk;
      }
      float *__restrict o = out + size_t(y) * cols;
      std::fill(o, o + cols, 0.0f);
      for (int k = 0; k < n_; ++k) {
        const float gk = g[k];
        const float *__restrict vk = v + k;
        for (int x = 0; x < cols; ++x) o[x] += vk[x] * gk;
      }
    }
  }

private:
  int rows_, cols_, n_, h_, pc_;
  float *g_, *padded_, *v_;
};

// The binomial weights C(N, k) / 2^N of an integral order N.
class BinomialWeights {
public:
  explicit BinomialWeights(double order) : n_(order) {
    if (n_ <= kLargestExactOrder) twoN_ = static_cast<float>(std::pow(2.0, n_));
    else logNorm_ = std::lgamma(n_ + 1.0) - n_ * std::log(2.0);
  }

  bool exact() const { return n_ <= kLargestExactOrder; }

  double logWeight(double k) const {
    return logNorm_ - std::lgamma(k + 1.0) - std::lgamma(n_ - k + 1.0);
  }

  float operator()(double k) const {
    if (k < 0 || k > n_) return 0.0f;
    if (exact()) {
      double c = 1.0; // exact: every intermediate stays below 2^53
      const double kk = std::min(k, n_ - k);
      for (double i = 0; i < kk; ++i) c = c * (n_ - i) / (i + 1.0);
      return static_cast<float>(static_cast<int32_t>(c)) / twoN_;
    }
    return static_cast<float>(std::exp(logWeight(k)));
  }

private:
  double n_;
  float twoN_ = 1.0f;
  double logNorm_ = 0.0;
};

// The first term whose weight counts: the smallest k at which the running sum
// of weights exceeds half the tolerance, or 0 when it never does up to
// K = round(N / 2). False when the walk would be too long.
bool truncationBySum(const BinomialWeights &weight, float order, float tol, int64_t *m) {
  const auto k = static_cast<int64_t>(std::roundf(0.5f * order));
  *m = 0;
  if (k < 0) return true;
  if (weight.exact()) {
    float sum = 0.0f;
    for (int64_t i = 0; i <= k; ++i) {
      sum += weight(double(i));
      if (sum > 0.5f * tol) {
        *m = i;
        return true;
      }
    }
    return true;
  }
  // The weights rise up to N/2, so all terms below a weight of
  // (tol/2) e^-40 / (N+1) add up to far less than the tolerance: start at the
  // first term above that.
  const double n = order;
  const double start = std::log(0.5 * double(tol)) - 40.0 - std::log(n + 1.0);
  int64_t lo = 0, hi = k;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (weight.logWeight(double(mid)) < start) lo = mid + 1;
    else hi = mid;
  }
  double sum = 0.0;
  for (int64_t i = lo; i <= k; ++i) {
    if (i - lo > kTruncationWalkLimit) return false;
    sum += std::exp(weight.logWeight(double(i)));
    if (sum > 0.5 * double(tol)) {
      *m = i;
      return true;
    }
  }
  return true;
}

// c^N for the cosine c of a neighbour's angle difference. Most neighbours of
// a large order are either alike (c^N = 1 - N(1 - c) to double precision) or
// far apart (c^N below the smallest double): neither needs a logarithm.
double raisedCosine(double c, double order) {
  const double v = 1.0 - c;
  if (v <= 0.0) return 1.0;
  if (order * v < 1e-9) return 1.0 - order * v; // the next term, (Nv)^2 / 2, is below 1e-18
  if (c <= 0.0) return std::pow(c, order);
  if (order * v > 746.0) return 0.0; // N log c <= -N (1 - c)
  return std::exp(order * std::log(c));
}

// The raised-cosine bilateral filter evaluated per neighbour:
// out = sum g K f / sum g K over the window inside the image, with
// K(t) = cos(gamma t)^N from the cosines and sines of gamma f.
void directRaisedCosine(Workspace &ws, const float *in, float *out, int rows, int cols, const float *kernel, int w,
                        double gamma, double order) {
  const size_t count = size_t(rows) * size_t(cols);
  double *cs = ws.getDouble(0, count), *sn = ws.getDouble(1, count);
  for (size_t i = 0; i < count; ++i) sincos(gamma * double(in[i]), &sn[i], &cs[i]);
  const int h = w / 2;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const size_t i = size_t(y) * cols + x;
      double num = 0.0, den = 0.0;
      for (int dy = -h; dy <= h; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= rows) continue;
        for (int dx = -h; dx <= h; ++dx) {
          const int xx = x + dx;
          if (xx < 0 || xx >= cols) continue;
          const size_t j = size_t(yy) * cols + xx;
          const double c = std::clamp(cs[i] * cs[j] + sn[i] * sn[j], -1.0, 1.0);
          const double k = raisedCosine(c, order);
          if (k == 0.0) continue;
          const double gk = double(kernel[size_t(dy + h) * w + (dx + h)]) * k;
          num += gk * double(in[j]);
          den += gk;
        }
      }
      out[i] = (den > -kSmallestDenominator && den < kSmallestDenominator) ? in[i] : float(num / den);
    }
  }
}

int shiftable(const float *in, float *out, int rows, int cols, int sigmaS, int sigmaR, int w, float tol) {
  if (in == nullptr || out == nullptr || rows < 1 || cols < 1) return -1;
  if (sigmaR <= 0) return -1;
  Workspace &ws = workspace();
  float *kernel = ws.get(kKernel, size_t(w) * size_t(w));
  fspecial_gauss(w, static_cast<float>(sigmaS), kernel);

  const float t = maxFilter(in, rows, cols, w);
  if (!(t >= 0.0f) || !std::isfinite(t)) return -1; // no memory, or NaN/inf in the input
  const float ratio = t / static_cast<float>(sigmaR);
  const float order = static_cast<float>(std::ceil(0.405 * (double(ratio) * double(ratio))));
  if (!std::isfinite(order)) return -1;
  // Flat image: N = 0 and the one term gets the angle 0.
  const float gamma = order == 0.0f ? 0.0f : static_cast<float>(1.0 / (std::sqrt(double(order)) * sigmaR));
  const BinomialWeights weight(order);

  int64_t m = 0;
  bool direct = false;
  if (double(tol) < 1e-9 || sigmaR > 40) {
    m = 0;
  } else if (sigmaR <= 10) {
    const float twoOverTol = 2.0f / tol;
    const float fourN = 4.0f * order;
    const double mm = std::ceil(0.5 * (double(order) - std::sqrt(double(fourN) * std::log(double(twoOverTol)))));
    m = std::isfinite(mm) ? static_cast<int64_t>(std::max(mm, -1.0)) : 0;
  } else {
    direct = !truncationBySum(weight, order, tol, &m);
  }

  // Terms below 0 or above N weigh nothing: the terms are a..N-a, in pairs
  // (k, N-k) and the middle term N/2 when N is even.
  const double a = double(std::max<int64_t>(m, 0));
  const double n = order;
  const size_t count = size_t(rows) * size_t(cols);
  if (2.0 * a > n) { // no term left: every accumulator stays 0
    std::memcpy(out, in, count * sizeof(float));
    return 1;
  }
  const double distinct = std::floor(n / 2.0) - a + 1.0;
  if (direct || distinct > double(w) * double(w)) {
    directRaisedCosine(ws, in, out, rows, cols, kernel, w, double(gamma), n);
    return 1;
  }

  float *__restrict a1 = ws.get(kA1, count), *__restrict a2 = ws.get(kA2, count);
  float *__restrict c = ws.get(kCos, count), *__restrict s = ws.get(kSin, count);
  float *__restrict fc = ws.get(kFCos, count), *__restrict fs = ws.get(kFSin, count);
  float *__restrict p1 = ws.get(kP1, count), *__restrict p2 = ws.get(kP2, count);
  float *__restrict p3 = ws.get(kP3, count), *__restrict p4 = ws.get(kP4, count);
  std::fill(a1, a1 + count, 0.0f);
  std::fill(a2, a2 + count, 0.0f);
  SepFilter filter(ws, kernel, rows, cols, w);
  for (double k = a; 2.0 * k <= n; ++k) {
    float wk = weight(k);
    if (wk == 0.0f) continue; // 0 times a finite sum
    if (2.0 * k < n) wk *= 2.0f; // k and N-k contribute alike
    const float theta = (2.0f * static_cast<float>(k) - order) * gamma;
    for (size_t i = 0; i < count; ++i) {
      double sv, cv;
      sincos(double(theta * in[i]), &sv, &cv);
      c[i] = float(cv);
      s[i] = float(sv);
      fc[i] = c[i] * in[i];
      fs[i] = s[i] * in[i];
    }
    filter.run(fc, p1);
    filter.run(fs, p2);
    filter.run(c, p3);
    filter.run(s, p4);
    for (size_t i = 0; i < count; ++i) {
      a1[i] += wk * (p2[i] * s[i] + p1[i] * c[i]);
      a2[i] += wk * (p4[i] * s[i] + p3[i] * c[i]);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const double d = a2[i];
    out[i] = (d > -kSmallestDenominator && d < kSmallestDenominator) ? in[i] : a1[i] / a2[i];
  }
  return 1;
}

} // namespace

int shiftableBF(const float *in, float *out, int rows, int cols, int sigmaS, int sigmaR, int w, float tol) {
  if (w < 3 || w % 2 == 0) {
    std::fwrite(kWindowMessage, 1, sizeof(kWindowMessage) - 1, stderr);
    return -1;
  }
  try {
    return shiftable(in, out, rows, cols, sigmaS, sigmaR, w, tol);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

void fspecial_gauss(int n, float sigma, float *kernel) {
  if (n < 1 || kernel == nullptr) return;
  const int h = (n - 1) / 2;
  const float denom = (sigma + sigma) * sigma;
  if (!(sigma > 0.0f) || !(denom > 0.0f)) { // no spread: the identity
    std::fill(kernel, kernel + size_t(n) * n, 0.0f);
    kernel[size_t(h) * n + h] = 1.0f;
    return;
  }
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const int sq = (i - h) * (i - h) + (j - h) * (j - h);
      const float e = static_cast<float>(-sq) / denom;
      const float v = static_cast<float>(std::exp(double(e)));
      kernel[size_t(i) * n + j] = v;
      sum += v;
    }
  }
  if (sum < -1e-7 || sum > 1e-7)
    for (int i = 0; i < n * n; ++i) kernel[i] /= sum;
}

int imfilter_sep(const float *in, const float *kernel, float *out, int rows, int cols, int n) {
  if (in == nullptr || kernel == nullptr || out == nullptr || rows < 1 || cols < 1 || n < 1) return -1;
  try {
    // Every buffer is had before out is written.
    SepFilter filter(workspace(), kernel, rows, cols, n);
    filter.run(in, out);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

namespace {

float maxFilterImpl(Workspace &ws, const float *in, int rows, int cols, int w) {
  const int h = (w - 1) / 2;
  const float rq = static_cast<float>(rows) / static_cast<float>(w);
  const float cq = static_cast<float>(cols) / static_cast<float>(w);
  const int padRows = static_cast<int>(std::ceil(double(rq)) * w - rows);
  const int padCols = static_cast<int>(std::ceil(double(cq)) * w - cols);
  const int R = rows + padRows, C = cols + padCols;
  const size_t total = size_t(R) * size_t(C);
  float *img = ws.get(kImage, total), *orig = ws.get(kOriginal, total);
  float *prefix = ws.get(kPrefix, total), *suffix = ws.get(kSuffix, total);
  float *line = ws.get(kLine, size_t(C));

  // Edge-replicated copy of the input, its size a multiple of w both ways.
  for (int r = 0; r < rows; ++r) {
    float *row = &orig[size_t(r) * C];
    std::memcpy(row, in + size_t(r) * cols, sizeof(float) * size_t(cols));
    std::fill(row + cols, row + C, in[size_t(r) * cols + cols - 1]);
  }
  for (int r = rows; r < R; ++r) std::memcpy(&orig[size_t(r) * C], &orig[size_t(rows - 1) * C], sizeof(float) * size_t(C));

  // Row pass: prefix and suffix maxima within blocks of w, then each value the
  // larger of the suffix h to the left and the prefix h to the right; -1
  // stands for outside.
  for (int r = 0; r < R; ++r) {
    const float *a = &orig[size_t(r) * C];
    float *L = prefix, *S = suffix; // one row of scratch
    for (int b = 0; b < C; b += w) {
      L[b] = a[b];
      for (int k = b + 1; k < b + w; ++k) L[k] = std::max(L[k - 1], a[k]);
      S[b + w - 1] = a[b + w - 1];
      for (int k = b + w - 2; k >= b; --k) S[k] = std::max(S[k + 1], a[k]);
    }
    for (int k = 0; k < C; ++k) {
      const float left = k - h >= 0 ? S[k - h] : -1.0f;
      const float right = k + h <= C - 1 ? L[k + h] : -1.0f;
      line[k] = std::max(left, right);
    }
    std::memcpy(&img[size_t(r) * C], line, sizeof(float) * size_t(C));
  }

  // Column pass, whole rows at a time: prefix and suffix maxima down the
  // columns within blocks of w rows.
  for (int b = 0; b < R; b += w) {
    std::memcpy(&prefix[size_t(b) * C], &img[size_t(b) * C], sizeof(float) * size_t(C));
    for (int r = b + 1; r < b + w; ++r) {
      const float *__restrict up = &prefix[size_t(r - 1) * C];
      const float *__restrict a = &img[size_t(r) * C];
      float *__restrict L = &prefix[size_t(r) * C];
      for (int x = 0; x < C; ++x) L[x] = std::max(up[x], a[x]);
    }
    const int last = b + w - 1;
    std::memcpy(&suffix[size_t(last) * C], &img[size_t(last) * C], sizeof(float) * size_t(C));
    for (int r = last - 1; r >= b; --r) {
      const float *__restrict down = &suffix[size_t(r + 1) * C];
      const float *__restrict a = &img[size_t(r) * C];
      float *__restrict S = &suffix[size_t(r) * C];
      for (int x = 0; x < C; ++x) S[x] = std::max(down[x], a[x]);
    }
  }
  float t = -1.0f;
  for (int r = 0; r < R; ++r) {
    const float *left = r - h >= 0 ? &suffix[size_t(r - h) * C] : nullptr;
    const float *right = r + h <= R - 1 ? &prefix[size_t(r + h) * C] : nullptr;
    const float *o = &orig[size_t(r) * C];
    for (int x = 0; x < C; ++x) {
      const float v = std::max(left ? left[x] : -1.0f, right ? right[x] : -1.0f);
      t = std::max(t, v - o[x]);
    }
  }
  return t;
}

} // namespace

float maxFilter(const float *in, int rows, int cols, int w) {
  if (in == nullptr || rows < 1 || cols < 1 || w < 1) return -1.0f;
  try {
    return maxFilterImpl(workspace(), in, rows, cols, w);
  } catch (const std::bad_alloc &) {
    return -1.0f;
  }
}

} // namespace orv::k40
