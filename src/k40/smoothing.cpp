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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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
  kA1, kA2, kCos, kSin, kFCos, kFSin, kKernel, kPadded, kColumn, kGains,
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

// Largest |angle| for which the float sine and cosine below are used: their
// reduction by multiples of pi/2 keeps full float precision up to here.
constexpr float kFastAngleLimit = 65536.0f;

// sin(x) and cos(x) of a float, to float precision for |x| up to
// kFastAngleLimit, written without branches or calls so that the loops using
// it run several pixels per instruction: x is reduced by the nearest multiple
// q of pi/2 (in three parts, each product exact), minimax polynomials are
// evaluated on [-pi/4, pi/4], and q mod 4 swaps and negates them.
inline void sinCosF(float x, float &sinOut, float &cosOut) {
  constexpr float kTwoOverPi = 0.636619772367581343f;
  constexpr float kPiOver2A = 1.5703125f;
  constexpr float kPiOver2B = 4.837512969970703125e-4f;
  constexpr float kPiOver2C = 7.54978995489188216e-8f;
  constexpr float kRound = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
  const float q = (x * kTwoOverPi + kRound) - kRound;
  const float r = ((x - q * kPiOver2A) - q * kPiOver2B) - q * kPiOver2C;
  const float r2 = r * r;
  const float sp = r + r * r2 * (-1.6666654611e-1f + r2 * (8.3321608736e-3f + r2 * -1.9515295891e-4f));
  const float cp =
      1.0f - 0.5f * r2 + r2 * r2 * (4.166664568298827e-2f + r2 * (-1.388731625493765e-3f + r2 * 2.443315711809948e-5f));
  const int qi = static_cast<int>(q);
  const bool odd = (qi & 1) != 0;
  const float sinBase = odd ? cp : sp;
  const float cosBase = odd ? sp : cp;
  sinOut = (qi & 2) != 0 ? -sinBase : sinBase;
  cosOut = ((qi + 1) & 2) != 0 ? -cosBase : cosBase;
}

// The modulated images of one term: c = cos(theta f), s = sin(theta f), and
// c f, s f. The angle is the float product theta f. `fast`: every angle lies
// within kFastAngleLimit; otherwise the C library computes them.
VELMARIX_AVX2_CLONES void modulate(const float *__restrict in, float theta,
                                                                 float *__restrict c, float *__restrict s,
                                                                 float *__restrict fc, float *__restrict fs,
                                                                 size_t count, bool fast) {
  if (fast) {
    for (size_t i = 0; i < count; ++i) {
      float sv, cv;
      sinCosF(theta * in[i], sv, cv);
      c[i] = cv;
      s[i] = sv;
      fc[i] = cv * in[i];
      fs[i] = sv * in[i];
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    double sv, cv;
    sincos(double(theta * in[i]), &sv, &cv);
    c[i] = float(cv);
    s[i] = float(sv);
    fc[i] = c[i] * in[i];
    fs[i] = s[i] * in[i];
  }
}

// The largest |in[i]|, with eight running maxima so that the comparisons do
// not wait on each other.
VELMARIX_AVX2_CLONES float largestMagnitude(const float *__restrict in, size_t n) {
  float t[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) t[j] = std::max(t[j], std::fabs(in[i + j]));
  for (; i < n; ++i) t[0] = std::max(t[0], std::fabs(in[i]));
  float best = t[0];
  for (int j = 1; j < 8; ++j) best = std::max(best, t[j]);
  return best;
}

// One term of the filter, fused row by row: the four modulated images (fc,
// fs, c, s) are correlated with the separable n-tap kernel g (zero padding:
// rows outside the image are skipped, columns outside are zeros of the row
// buffers) and added into the accumulators with the term's weight:
// a1 += wk (P(fs) s + P(fc) c), a2 += wk (P(s) s + P(c) c). The sums run in
// the same order as a filtering of each image on its own would.
struct TermImages {
  const float *fc, *fs, *c, *s;
};
VELMARIX_AVX2_CLONES void accumulateTerm(const TermImages &img, float wk,
                                                                       const float *g, int n, int rows, int cols,
                                                                       float *__restrict rowBuffers,
                                                                       float *__restrict a1, float *__restrict a2) {
  const int h = n / 2;
  const int pc = cols + 2 * h;
  // Four padded column-sum rows, then four filtered rows.
  float *__restrict v[4] = {rowBuffers, rowBuffers + pc, rowBuffers + 2 * pc, rowBuffers + 3 * pc};
  float *__restrict p[4] = {rowBuffers + 4 * pc, rowBuffers + 4 * pc + cols, rowBuffers + 4 * pc + 2 * cols,
                            rowBuffers + 4 * pc + 3 * cols};
  const float *src[4] = {img.fc, img.fs, img.c, img.s};
  for (int y = 0; y < rows; ++y) {
    for (int j = 0; j < 4; ++j) {
      float *__restrict vj = v[j];
      std::fill(vj, vj + h, 0.0f);
      std::fill(vj + h + cols, vj + pc, 0.0f);
      float *__restrict inner = vj + h;
      // The first row inside the image starts the sum (0 + a b is a b).
      const int first = std::max(0, h - y), end = std::min(n, rows - y + h);
      {
        const float *__restrict line = src[j] + size_t(y + first - h) * size_t(cols);
        const float gk = g[first];
        for (int x = 0; x < cols; ++x) inner[x] = line[x] * gk;
      }
      for (int k = first + 1; k < end; ++k) {
        const float *__restrict line = src[j] + size_t(y + k - h) * size_t(cols);
        const float gk = g[k];
        for (int x = 0; x < cols; ++x) inner[x] += line[x] * gk;
      }
      float *__restrict pj = p[j];
      {
        const float g0 = g[0];
        for (int x = 0; x < cols; ++x) pj[x] = vj[x] * g0;
      }
      for (int k = 1; k < n; ++k) {
        const float gk = g[k];
        const float *__restrict vk = vj + k;
        for (int x = 0; x < cols; ++x) pj[x] += vk[x] * gk;
      }
    }
    const size_t at = size_t(y) * size_t(cols);
    const float *__restrict cr = img.c + at;
    const float *__restrict sr = img.s + at;
    float *__restrict o1 = a1 + at;
    float *__restrict o2 = a2 + at;
    const float *__restrict p1 = p[0], *__restrict p2 = p[1], *__restrict p3 = p[2], *__restrict p4 = p[3];
    for (int x = 0; x < cols; ++x) {
      o1[x] += wk * (p2[x] * sr[x] + p1[x] * cr[x]);
      o2[x] += wk * (p4[x] * sr[x] + p3[x] * cr[x]);
    }
  }
}

// The same for a window known when compiling (3, 5 or 7), with every row and
// every tap of a pixel in one loop over the row. The four images have h rows
// of zeros above and below them (the caller's buffers), which add exactly what
// skipping rows outside the image would.
template <int N>
__attribute__((always_inline)) inline void accumulateTermFixed(const TermImages &img, float wk, const float *g,
                                                               int rows, int cols, float *__restrict rowBuffers,
                                                               float *__restrict a1, float *__restrict a2) {
  constexpr int h = N / 2;
  const int pc = cols + 2 * h;
  float *__restrict vfc = rowBuffers, *__restrict vfs = rowBuffers + pc, *__restrict vc = rowBuffers + 2 * pc,
                    *__restrict vs = rowBuffers + 3 * pc;
  float gk[N];
  for (int k = 0; k < N; ++k) gk[k] = g[k];
  for (float *v : {vfc, vfs, vc, vs}) {
    std::fill(v, v + h, 0.0f);
    std::fill(v + h + cols, v + pc, 0.0f);
  }
  const std::ptrdiff_t stride = cols;
  for (int y = 0; y < rows; ++y) {
    const std::ptrdiff_t top = std::ptrdiff_t(y - h) * stride;
    const float *__restrict fc = img.fc + top;
    const float *__restrict fs = img.fs + top;
    const float *__restrict c = img.c + top;
    const float *__restrict s = img.s + top;
    // Down the columns: one tap after the other over the whole row.
    const float *src[4] = {fc, fs, c, s};
    float *dst[4] = {vfc + h, vfs + h, vc + h, vs + h};
    for (int j = 0; j < 4; ++j) {
      const float *__restrict in = src[j];
      float *__restrict out = dst[j];
      for (int x = 0; x < cols; ++x) out[x] = in[x] * gk[0];
#pragma GCC unroll 8
      for (int k = 1; k < N; ++k) {
        const float *__restrict line = in + k * stride;
        const float gain = gk[k];
        for (int x = 0; x < cols; ++x) out[x] += line[x] * gain;
      }
    }
    const size_t at = size_t(y) * size_t(cols);
    const float *__restrict cr = img.c + at;
    const float *__restrict sr = img.s + at;
    float *__restrict o1 = a1 + at;
    float *__restrict o2 = a2 + at;
    for (int x = 0; x < cols; ++x) {
      float p1 = 0.0f, p2 = 0.0f, p3 = 0.0f, p4 = 0.0f;
#pragma GCC unroll 8
      for (int k = 0; k < N; ++k) {
        p1 += vfc[x + k] * gk[k];
        p2 += vfs[x + k] * gk[k];
        p3 += vc[x + k] * gk[k];
        p4 += vs[x + k] * gk[k];
      }
      o1[x] += wk * (p2 * sr[x] + p1 * cr[x]);
      o2[x] += wk * (p4 * sr[x] + p3 * cr[x]);
    }
  }
}

VELMARIX_AVX2_CLONES void accumulateTerm3(const TermImages &img, float wk,
                                                                        const float *g, int rows, int cols,
                                                                        float *rowBuffers, float *a1, float *a2) {
  accumulateTermFixed<3>(img, wk, g, rows, cols, rowBuffers, a1, a2);
}
VELMARIX_AVX2_CLONES void accumulateTerm5(const TermImages &img, float wk,
                                                                        const float *g, int rows, int cols,
                                                                        float *rowBuffers, float *a1, float *a2) {
  accumulateTermFixed<5>(img, wk, g, rows, cols, rowBuffers, a1, a2);
}
VELMARIX_AVX2_CLONES void accumulateTerm7(const TermImages &img, float wk,
                                                                        const float *g, int rows, int cols,
                                                                        float *rowBuffers, float *a1, float *a2) {
  accumulateTermFixed<7>(img, wk, g, rows, cols, rowBuffers, a1, a2);
}

// out = a1 / a2, or the input where a2 is nearly 0.
VELMARIX_AVX2_CLONES void divideAccumulators(const float *__restrict in,
                                                                           const float *__restrict a1,
                                                                           const float *__restrict a2,
                                                                           float *__restrict out, size_t count) {
  constexpr float kSmallest = 0.0001f;
  for (size_t i = 0; i < count; ++i) {
    const float d = a2[i];
    const float q = a1[i] / d; // computed for every pixel, so that the loop has no branch
    out[i] = (d > -kSmallest && d < kSmallest) ? in[i] : q;
  }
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
  // The modulated images, each with w / 2 rows of zeros above and below.
  const size_t border = size_t(w / 2) * size_t(cols);
  float *mod[4] = {ws.get(kCos, count + 2 * border), ws.get(kSin, count + 2 * border),
                   ws.get(kFCos, count + 2 * border), ws.get(kFSin, count + 2 * border)};
  for (float *image : mod) {
    std::fill(image, image + border, 0.0f);
    std::fill(image + border + count, image + count + 2 * border, 0.0f);
  }
  float *__restrict c = mod[0] + border, *__restrict s = mod[1] + border;
  float *__restrict fc = mod[2] + border, *__restrict fs = mod[3] + border;
  std::fill(a1, a1 + count, 0.0f);
  std::fill(a2, a2 + count, 0.0f);
  // The 1-D kernel: the row sums of the w x w kernel.
  float *g = ws.get(kGains, size_t(w));
  for (int r = 0; r < w; ++r) {
    float sum = 0.0f;
    for (int j = 0; j < w; ++j) sum += kernel[size_t(r) * w + j];
    g[r] = sum;
  }
  float *rowBuffers = ws.get(kColumn, 4 * size_t(cols + 2 * (w / 2)) + 4 * size_t(cols));
  const float largest = largestMagnitude(in, count);
  for (double k = a; 2.0 * k <= n; ++k) {
    float wk = weight(k);
    if (wk == 0.0f) continue; // 0 times a finite sum
    if (2.0 * k < n) wk *= 2.0f; // k and N-k contribute alike
    const float theta = (2.0f * static_cast<float>(k) - order) * gamma;
    modulate(in, theta, c, s, fc, fs, count, std::fabs(theta) * largest <= kFastAngleLimit);
    const TermImages images{fc, fs, c, s};
    if (w == 3) accumulateTerm3(images, wk, g, rows, cols, rowBuffers, a1, a2);
    else if (w == 5) accumulateTerm5(images, wk, g, rows, cols, rowBuffers, a1, a2);
    else if (w == 7) accumulateTerm7(images, wk, g, rows, cols, rowBuffers, a1, a2);
    else accumulateTerm(images, wk, g, w, rows, cols, rowBuffers, a1, a2);
  }
  divideAccumulators(in, a1, a2, out, count);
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

// One pass of the block-wise running maximum down the columns of a rows x
// cols array: prefix and suffix maxima within blocks of w rows (rows is a
// multiple of w), then out[r] = max(suffix[r - h], prefix[r + h]) with -1
// standing for a row outside. Whole rows at a time, so that every step runs
// along a row.
VELMARIX_AVX2_CLONES void blockMaxDown(const float *__restrict img,
                                                                     float *__restrict out, int rows, int cols,
                                                                     int w, float *__restrict prefix,
                                                                     float *__restrict suffix) {
  const int h = (w - 1) / 2;
  const size_t C = size_t(cols);
  for (int b = 0; b < rows; b += w) {
    std::memcpy(&prefix[size_t(b) * C], &img[size_t(b) * C], sizeof(float) * C);
    for (int r = b + 1; r < b + w; ++r) {
      const float *__restrict up = &prefix[size_t(r - 1) * C];
      const float *__restrict a = &img[size_t(r) * C];
      float *__restrict L = &prefix[size_t(r) * C];
      for (size_t x = 0; x < C; ++x) L[x] = std::max(up[x], a[x]);
    }
    const int last = b + w - 1;
    std::memcpy(&suffix[size_t(last) * C], &img[size_t(last) * C], sizeof(float) * C);
    for (int r = last - 1; r >= b; --r) {
      const float *__restrict down = &suffix[size_t(r + 1) * C];
      const float *__restrict a = &img[size_t(r) * C];
      float *__restrict S = &suffix[size_t(r) * C];
      for (size_t x = 0; x < C; ++x) S[x] = std::max(down[x], a[x]);
    }
  }
  for (int r = 0; r < rows; ++r) {
    float *__restrict o = &out[size_t(r) * C];
    const float *__restrict left = r - h >= 0 ? &suffix[size_t(r - h) * C] : nullptr;
    const float *__restrict right = r + h <= rows - 1 ? &prefix[size_t(r + h) * C] : nullptr;
    if (left && right) {
      for (size_t x = 0; x < C; ++x) o[x] = std::max(left[x], right[x]);
    } else if (left) {
      for (size_t x = 0; x < C; ++x) o[x] = std::max(left[x], -1.0f);
    } else {
      for (size_t x = 0; x < C; ++x) o[x] = std::max(-1.0f, right[x]);
    }
  }
}

// out (cols x rows) = in (rows x cols) transposed; four by four with SSE
// where the processor has it.
void transpose(const float *__restrict in, float *__restrict out, int rows, int cols) {
  const size_t R = size_t(rows), C = size_t(cols);
  size_t r = 0;
#if defined(__SSE2__)
  for (; r + 4 <= R; r += 4) {
    size_t c = 0;
    for (; c + 4 <= C; c += 4) {
      __m128 a = _mm_loadu_ps(in + r * C + c), b = _mm_loadu_ps(in + (r + 1) * C + c);
      __m128 d = _mm_loadu_ps(in + (r + 2) * C + c), e = _mm_loadu_ps(in + (r + 3) * C + c);
      _MM_TRANSPOSE4_PS(a, b, d, e);
      _mm_storeu_ps(out + c * R + r, a);
      _mm_storeu_ps(out + (c + 1) * R + r, b);
      _mm_storeu_ps(out + (c + 2) * R + r, d);
      _mm_storeu_ps(out + (c + 3) * R + r, e);
    }
    for (; c < C; ++c)
      for (size_t k = r; k < r + 4; ++k) out[c * R + k] = in[k * C + c];
  }
#endif
  for (; r < R; ++r)
    for (size_t c = 0; c < C; ++c) out[c * R + r] = in[r * C + c];
}

// The largest of m - o over two arrays of equal length, and -1 when that is
// smaller; eight running maxima, so the comparisons do not wait on each other.
VELMARIX_AVX2_CLONES float largestRise(const float *__restrict m,
                                                                    const float *__restrict o, size_t n) {
  float t[8] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) t[j] = std::max(t[j], m[i + j] - o[i + j]);
  for (; i < n; ++i) t[0] = std::max(t[0], m[i] - o[i]);
  float best = t[0];
  for (int j = 1; j < 8; ++j) best = std::max(best, t[j]);
  return best;
}

// The block-wise running maximum of the edge-replicated input (its size a
// multiple of w both ways) over w x w windows, minus the centre, at its
// largest: a pass along the rows, then one down the columns. The row pass
// runs on the transposed array, so that both passes step along whole rows
// (the same comparisons in the same order as a pass along each row).
float maxFilterImpl(Workspace &ws, const float *in, int rows, int cols, int w) {
  const float rq = static_cast<float>(rows) / static_cast<float>(w);
  const float cq = static_cast<float>(cols) / static_cast<float>(w);
  const int padRows = static_cast<int>(std::ceil(double(rq)) * w - rows);
  const int padCols = static_cast<int>(std::ceil(double(cq)) * w - cols);
  const int R = rows + padRows, C = cols + padCols;
  const size_t total = size_t(R) * size_t(C);
  float *img = ws.get(kImage, total), *orig = ws.get(kOriginal, total);
  float *prefix = ws.get(kPrefix, total), *suffix = ws.get(kSuffix, total);
  float *line = ws.get(kLine, total);

  // Edge-replicated copy of the input, its size a multiple of w both ways.
  for (int r = 0; r < rows; ++r) {
    float *row = &orig[size_t(r) * C];
    std::memcpy(row, in + size_t(r) * cols, sizeof(float) * size_t(cols));
    std::fill(row + cols, row + C, in[size_t(r) * cols + cols - 1]);
  }
  for (int r = rows; r < R; ++r) std::memcpy(&orig[size_t(r) * C], &orig[size_t(rows - 1) * C], sizeof(float) * size_t(C));

  transpose(orig, line, R, C);                      // C x R
  blockMaxDown(line, img, C, R, w, prefix, suffix); // maxima over w columns (the row pass)
  transpose(img, line, C, R);                       // R x C again
  blockMaxDown(line, img, R, C, w, prefix, suffix); // then over w rows
  return largestRise(img, orig, total);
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
