// The encoder's many-frame matrix products on AVX-512: a piece of weight rows
// against every frame. The frames are reordered once per product into strips
// of 32 (frame-fastest; plain code, which the AVX2 products share), so the
// weight rows are broadcast as they lie in the panel and need no transpose;
// each tile keeps 6 rows x 32 frames in registers over a column range.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Tensor/Kernels.h"
#include "Tensor/KernelsTiles.h"
#include "Tensor/Tensor.h"

#define AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace tensor::kernels::detail {
namespace {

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

void packFrames(const float* x, int64_t T, int64_t K, int64_t strip, int64_t k0, int64_t k1, float* packed) {
  float* o = packed + strip * K * kGemmFrames;
  const int64_t t0 = strip * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
  if (nf < kGemmFrames)
    for (int64_t k = k0; k < k1; ++k) std::memset(o + k * kGemmFrames + nf, 0, sizeof(float) * static_cast<size_t>(kGemmFrames - nf));
  // A few columns at a time so the reads stay within a handful of lines per frame.
  for (int64_t c0 = k0; c0 < k1; c0 += 64) {
    const int64_t c1 = std::min(k1, c0 + 64);
    for (int64_t f = 0; f < nf; ++f) {
      const float* xr = x + (t0 + f) * K;
      for (int64_t k = c0; k < c1; ++k) o[k * kGemmFrames + f] = xr[k];
    }
  }
}

AVX512 void affineDequantRowsAvx512(const uint32_t* words, int64_t wordsPerRow, const float* scales, const float* biases,
                                   int64_t groupsPerRow, int bits, int groupSize, int64_t cols, int64_t count, float* out,
                                   int64_t prefetchWords) {
  const __m512i shifts4 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
  const __m512i spread4 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i mask4 = _mm512_set1_epi32(0xf);
  const int64_t groups = cols / groupSize, rowWords = cols * bits / 32;
  for (int64_t r = 0; r < count; ++r) {
    const uint32_t* w = words + r * wordsPerRow;
    // The weights of the next piece are asked for now, so that they arrive while this one is multiplied.
    if (prefetchWords)
      for (int64_t i = 0; i < rowWords; i += 16) _mm_prefetch(reinterpret_cast<const char*>(w + prefetchWords + i), _MM_HINT_T1);
    const float* sr = scales + r * groupsPerRow;
    const float* br = biases + r * groupsPerRow;
    float* o = out + r * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const __m512 s = _mm512_set1_ps(sr[g]), b = _mm512_set1_ps(br[g]);
      const int64_t base = g * groupSize;
      for (int64_t j = 0; j < groupSize; j += 16) {
        __m512i qi;
        if (bits == 4) {
          const __m512i two = _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + ((base + j) >> 3))));
          qi = _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi32(spread4, two), shifts4), mask4);
        } else {
          qi = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + ((base + j) >> 2))));
        }
        _mm512_storeu_ps(o + base + j, _mm512_fmadd_ps(_mm512_cvtepi32_ps(qi), s, b));
      }
    }
  }
}

void panelTimesFramesAvx512(const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* packed, int64_t K, int64_t k0,
                            int64_t T, float* y, int64_t ldy, bool accumulate) {
  static constexpr TileFn<float, float> tiles[kTileRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};
  tilesOverFrames<kGemmFrames>(tiles, panel, ldp, rn, kc, packed + k0 * kGemmFrames, K * kGemmFrames, T, y, ldy, accumulate);
}

}  // namespace tensor::kernels::detail

// ---------------------------------------------------------------- bf16 pairs
//
// Packed (affine) weights on processors with AVX-512 BF16: the dequantised rows
// and the frames are rounded to bf16 and multiplied in pairs of columns with
// f32 sums, twice the products per instruction. The rounding (a relative 2^-9
// per value) is far below what 4- and 8-bit weights already carry.
#define AVX512BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,avx2,fma")))

namespace tensor::kernels::detail {
namespace {

template <int M>
AVX512BF16 void tileBf16(const uint16_t* w, int64_t ldw, const uint32_t* strip, int64_t pairs, float* out) {
  __m512 a0[M], a1[M];
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) a0[i] = a1[i] = _mm512_setzero_ps();
  for (int64_t p = 0; p < pairs; ++p) {
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(strip + p * kGemmFrames);
    const __m512bh b1 = (__m512bh)_mm512_loadu_si512(strip + p * kGemmFrames + 16);
#pragma GCC unroll 6
    for (int i = 0; i < M; ++i) {
      uint32_t pair;
      std::memcpy(&pair, w + i * ldw + 2 * p, sizeof pair);
      const __m512bh v = (__m512bh)_mm512_set1_epi32(static_cast<int>(pair));
      a0[i] = _mm512_dpbf16_ps(a0[i], v, b0);
      a1[i] = _mm512_dpbf16_ps(a1[i], v, b1);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    _mm512_storeu_ps(out + i * kGemmFrames, a0[i]);
    _mm512_storeu_ps(out + i * kGemmFrames + 16, a1[i]);
  }
}

inline uint32_t bf16Pair(float lo, float hi) {
  return static_cast<uint32_t>(floatToBf16(lo)) | (static_cast<uint32_t>(floatToBf16(hi)) << 16);
}

}  // namespace

bool cpuHasAvx512Bf16() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bf16");
}

void packFramesBf16(const float* x, int64_t T, int64_t K, int64_t strip, int64_t p0, int64_t p1, uint32_t* packed) {
  uint32_t* o = packed + strip * (K / 2) * kGemmFrames;
  const int64_t t0 = strip * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
  if (nf < kGemmFrames)
    for (int64_t p = p0; p < p1; ++p) std::memset(o + p * kGemmFrames + nf, 0, sizeof(uint32_t) * static_cast<size_t>(kGemmFrames - nf));
  for (int64_t c0 = p0; c0 < p1; c0 += 32) {
    const int64_t c1 = std::min(p1, c0 + 32);
    for (int64_t f = 0; f < nf; ++f) {
      const float* xr = x + (t0 + f) * K;
      for (int64_t p = c0; p < c1; ++p) o[p * kGemmFrames + f] = bf16Pair(xr[2 * p], xr[2 * p + 1]);
    }
  }
}

AVX512BF16 void affineDequantRowsBf16(const uint32_t* words, int64_t wordsPerRow, const float* scales, const float* biases,
                                      int64_t groupsPerRow, int bits, int groupSize, int64_t cols, int64_t count, uint16_t* out,
                                      int64_t prefetchWords) {
  // A row at a time through f32, which stays in the first-level cache; group sizes make cols a multiple of 32.
  thread_local std::vector<float> row;
  row.resize(static_cast<size_t>(cols));
  for (int64_t r = 0; r < count; ++r) {
    affineDequantRowsAvx512(words + r * wordsPerRow, wordsPerRow, scales + r * groupsPerRow, biases + r * groupsPerRow, groupsPerRow, bits,
                            groupSize, cols, 1, row.data(), prefetchWords);
    uint16_t* o = out + r * cols;
    for (int64_t j = 0; j < cols; j += 32) {
      const __m512bh h = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(row.data() + j + 16), _mm512_loadu_ps(row.data() + j));
      _mm512_storeu_si512(o + j, (__m512i)h);
    }
  }
}

void panelTimesFramesBf16(const uint16_t* panel, int64_t ldp, int64_t rn, int64_t kc, const uint32_t* packed, int64_t K, int64_t k0,
                          int64_t T, float* y, int64_t ldy, bool accumulate) {
  static constexpr TileFn<uint16_t, uint32_t> tiles[kTileRows] = {tileBf16<1>, tileBf16<2>, tileBf16<3>, tileBf16<4>, tileBf16<5>, tileBf16<6>};
  tilesOverFrames<kGemmFrames>(tiles, panel, ldp, rn, kc / 2, packed + (k0 / 2) * kGemmFrames, (K / 2) * kGemmFrames, T, y, ldy, accumulate);
}

}  // namespace tensor::kernels::detail
