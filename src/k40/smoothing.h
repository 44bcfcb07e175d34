// Edge-preserving smoothing of float images (row-major, rows x cols): the
// shiftable bilateral filter, which replaces the Gaussian range kernel by a
// raised cosine of order N so that the filter becomes a weighted sum of plain
// spatial Gaussian filterings of cosine- and sine-modulated images, and its
// three building blocks. No state; several calls may run at once.
#pragma once

#include "support/simd_clones.h"

namespace orv::k40 {

// Smooths `in` into `out` with spatial sigma sigmaS over a w x w window and
// range sigma sigmaR; terms of the raised cosine whose binomial weight lies
// below `tol` are left out. 1 on success; -1 (out not written) for a window
// that is even or below 3 (with a line on standard error), a non-positive
// range sigma, non-finite input or a failed allocation. The input is never
// written; in and out must not overlap.
int shiftableBF(const float *in, float *out, int rows, int cols, int sigmaS, int sigmaR, int w, float tol);

// The n x n Gaussian kernel of `sigma`, normalised to sum 1 (a non-positive
// sigma gives the identity kernel: 1 in the centre).
void fspecial_gauss(int n, float sigma, float *kernel);

// Correlation of the zero-padded input with the separable n x n kernel (the
// row sums of `kernel` as the 1-D kernel), of the input's size. 0, or -1 when
// memory runs out (out then not written).
int imfilter_sep(const float *in, const float *kernel, float *out, int rows, int cols, int n);

// The largest local dynamic range: over all w x w windows (block-wise running
// maxima on the edge-replicated image), the largest window maximum minus the
// centre value. -1 when memory runs out or w is below 1.
float maxFilter(const float *in, int rows, int cols, int w);

} // namespace orv::k40
