// The encoder's many-frame matrix products on AVX-512: a block of weight rows
// against every frame. The frames are reordered once per product into strips
// of 32 (frame-fastest), so the weight rows are broadcast as they lie in the
// panel and need no transpose; each tile keeps 6 rows x 32 frames in registers
// over the whole input width.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "Tensor/Kernels.h"

#define AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace tensor::kernels::detail {
namespace {

constexpr int kRows = 6;

template <int M>
AVX512 void tile(const float* w, int64_t ldw, const float* strip, int64_t K, float* out) {
  __m512 a0[M], a1[M];
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) a0[i] = a1[i] = _mm512_setzero_ps();
  for (int64_t k = 0; k < K; ++k) {
    const __m512 b0 = _mm512_loadu_ps(strip + k * kGemmFrames), b1 = _mm512_loadu_ps(strip + k * kGemmFrames + 16);
#pragma GCC unroll 6
    for (int i = 0; i < M; ++i) {
      const __m512 v = _mm512_set1_ps(w[i * ldw + k]);
      a0[i] = _mm512_fmadd_ps(v, b0, a0[i]);
      a1[i] = _mm512_fmadd_ps(v, b1, a1[i]);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    _mm512_storeu_ps(out + i * kGemmFrames, a0[i]);
    _mm512_storeu_ps(out + i * kGemmFrames + 16, a1[i]);
  }
}

}  // namespace

void packFrames(const float* x, int64_t T, int64_t K, int64_t strip0, int64_t strip1, float* packed) {
  for (int64_t s = strip0; s < strip1; ++s) {
    float* o = packed + s * K * kGemmFrames;
    const int64_t t0 = s * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
    if (nf < kGemmFrames) std::memset(o, 0, sizeof(float) * static_cast<size_t>(K * kGemmFrames));
    // A few frames at a time so the reads stay within a handful of rows.
    for (int64_t k0 = 0; k0 < K; k0 += 64) {
      const int64_t k1 = std::min(K, k0 + 64);
      for (int64_t f = 0; f < nf; ++f) {
        const float* xr = x + (t0 + f) * K;
        for (int64_t k = k0; k < k1; ++k) o[k * kGemmFrames + f] = xr[k];
      }
    }
  }
}

AVX512 void panelTimesFramesAvx512(const float* panel, int64_t rn, int64_t K, const float* packed, int64_t T, float* y, int64_t ldy) {
  alignas(64) float out[kRows * kGemmFrames];
  const int64_t strips = (T + kGemmFrames - 1) / kGemmFrames;
  for (int64_t s = 0; s < strips; ++s) {
    const float* strip = packed + s * K * kGemmFrames;
    const int64_t t0 = s * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
    for (int64_t r = 0; r < rn; r += kRows) {
      const int m = static_cast<int>(std::min<int64_t>(kRows, rn - r));
      const float* w = panel + r * K;
      switch (m) {
        case 6: tile<6>(w, K, strip, K, out); break;
        case 5: tile<5>(w, K, strip, K, out); break;
        case 4: tile<4>(w, K, strip, K, out); break;
        case 3: tile<3>(w, K, strip, K, out); break;
        case 2: tile<2>(w, K, strip, K, out); break;
        default: tile<1>(w, K, strip, K, out); break;
      }
      for (int64_t f = 0; f < nf; ++f) {
        float* yr = y + (t0 + f) * ldy + r;
        for (int i = 0; i < m; ++i) yr[i] = out[i * kGemmFrames + f];
      }
    }
  }
}

}  // namespace tensor::kernels::detail
