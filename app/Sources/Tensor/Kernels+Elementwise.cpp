// Normalisation, activations and residual additions, row by row or element by element.
#include "Tensor/Kernels.h"

#include <algorithm>
#include <cmath>

#include "Tensor/Kernels+Paths.h"
#include "Tensor/ThreadPool.h"

namespace tensor::kernels {

// ---------------------------------------------------------------- normalisation

namespace {

// Takes the mean, then the population variance (divided by D, not D - 1), in double so that long
// rows lose little to rounding. A null weight or bias skips that step. For r = {1, 3} the mean is
// 2 and the variance 1, so o is about {-1, 1} before weight and bias.
void layerNormRow(const float* r, int64_t D, const float* weight, const float* bias, float eps, float* o) {
  if (simd()) return detail::layerNormRowAvx2(r, D, weight, bias, eps, o);
  double mean = 0;
  for (int64_t i = 0; i < D; ++i) mean += r[i];
  mean /= static_cast<double>(D);
  double var = 0;
  for (int64_t i = 0; i < D; ++i) { double d = r[i] - mean; var += d * d; }
  var /= static_cast<double>(D);
  // eps sits inside the root: a constant row has variance 0, and without eps the division would
  // give infinity and then NaN.
  const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
  const float m = static_cast<float>(mean);
  for (int64_t i = 0; i < D; ++i) {
    float v = (r[i] - m) * inv;
    if (weight) v *= weight[i];
    if (bias) v += bias[i];
    o[i] = v;
  }
}

template <typename Rows>
void normRows(int64_t T, int64_t D, const Rows& rows) {
  // Counted in elements, not rows: 128 rows of 512 reach 65536 and are split, 127 rows stay on the
  // calling thread.
  if (fast() && T * D >= (1 << 16)) pool().parallelFor(T, 8, rows);
  else rows(0, T);
}

}  // namespace

void layerNorm(const float* x, int64_t T, int64_t D, const float* weight, const float* bias, float eps, float* y) {
  normRows(T, D, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) layerNormRow(x + t * D, D, weight, bias, eps, y + t * D);
  });
}

// Writes two results: x keeps the residual sum and y receives its normalised form.
void addScaledLayerNorm(float* x, const float* r, float s, int64_t T, int64_t D, const float* weight, const float* bias, float eps,
                        float* y) {
  // A row's sum is still in this core's cache when it is normalised.
  normRows(T, D, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      float* xr = x + t * D;
      const float* rr = r + t * D;
      // The whole row must be summed first, since the mean and variance depend on all D values.
      for (int64_t i = 0; i < D; ++i) xr[i] += s * rr[i];
      layerNormRow(xr, D, weight, bias, eps, y + t * D);
    }
  });
}

// Works in place; scale and shift hold C values each, applied alike to every row.
void channelAffine(float* x, int64_t T, int64_t C, const float* scale, const float* shift) {
  auto rows = [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      float* r = x + t * C;
      for (int64_t c = 0; c < C; ++c) r[c] = r[c] * scale[c] + shift[c];
    }
  };
  if (fast() && T * C >= (1 << 16)) pool().parallelFor(T, 8, rows);
  else rows(0, T);
}

// ---------------------------------------------------------------- activations

void gelu(float* x, int64_t n) {
  // The exact form through erf, not the tanh approximation; the constant is 1/sqrt(2).
  for (int64_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

namespace {
// Long element-wise runs are split over the threads; short ones are not worth the hand-off.
template <typename F>
void elementwise(int64_t n, const F& fn) {
  constexpr int64_t kSplit = 1 << 16;
  // Blocks of 4096, the last one cut at n: 70000 elements make 18 blocks, the last covering 69632
  // to 70000. fn gets absolute indices.
  if (fast() && n >= kSplit) pool().parallelFor((n + 4095) / 4096, 4, [&](int64_t b, int64_t e) { fn(b * 4096, std::min(n, e * 4096)); });
  else fn(0, n);
}
}  // namespace

void relu(float* x, int64_t n) {
  elementwise(n, [&](int64_t b, int64_t e) {
    // NaN fails the comparison, so it becomes 0.
    for (int64_t i = b; i < e; ++i) x[i] = x[i] > 0 ? x[i] : 0.0f;
  });
}

void silu(float* x, int64_t n) {
  elementwise(n, [&](int64_t b, int64_t e) {
    if (simd()) return detail::siluAvx2(x + b, e - b);
    // For very negative inputs exp overflows to infinity and the quotient becomes -0, not NaN.
    for (int64_t i = b; i < e; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
  });
}

void sigmoid(float* x, int64_t n) {
  elementwise(n, [&](int64_t b, int64_t e) {
    if (simd()) return detail::sigmoidAvx2(x + b, e - b);
    for (int64_t i = b; i < e; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
  });
}

// Each input row is 2 * D wide, values first and then their gates; an output row is D wide.
void glu(const float* x, int64_t T, int64_t D, float* y) {
  auto rows = [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      const float* a = x + t * 2 * D;
      float* o = y + t * D;
      if (simd()) {
        detail::gluRowAvx2(a, a + D, D, o);
        continue;
      }
      for (int64_t c = 0; c < D; ++c) o[c] = a[c] * (1.0f / (1.0f + std::exp(-a[D + c])));
    }
  };
  // T * D counts outputs; each reads two inputs, hence half the usual threshold.
  if (fast() && T * D >= (1 << 15)) pool().parallelFor(T, 4, rows);
  else rows(0, T);
}

// The encoder's residuals are a take's whole activations, megabytes each: split like the activations.
void add(float* x, const float* y, int64_t n) {
  elementwise(n, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) x[i] += y[i];
  });
}
void addScaled(float* x, const float* y, float s, int64_t n) {
  elementwise(n, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) x[i] += s * y[i];
  });
}

}  // namespace tensor::kernels
