// The encoder's many-frame matrix products on AVX-512: a piece of weight rows
// against every frame. The frames are reordered once per product into strips
// of 32 (frame-fastest; plain code, which the AVX2 products share), so the
// weight rows are broadcast as they lie in the panel and need no transpose;
// each tile keeps 6 rows x 32 frames in registers over a column range.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// GCC 12 warns inside its own AVX-512 reductions.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <cstring>
#include <vector>

#include "Tensor/Kernels.h"
#include "Tensor/KernelsTiles.h"
#include "Tensor/KernelsVnni.h"
#include "Tensor/Tensor.h"

#define AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace tensor::kernels::detail {

namespace {
// Sixteen vectors of sixteen lanes turned around: lane j of r[i] becomes lane i of r[j].
AVX512 inline void transpose16(__m512 (&r)[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xee);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
  }
}
}  // namespace

// A tile's sums, frame by frame into y: each 16 frames' rows (at most 16)
// are turned around in registers and every frame's rows stored at once. One
// by one, the moves cost a seventh of the tiles' time: y's frames lie a row
// of outputs apart, often a multiple of 4 KB, so every one is a line of its own.
AVX512 void storeTileAvx512(const float* out, int64_t width, int m, int64_t nf, float* y, int64_t ldy, bool accumulate) {
  const __mmask16 rows = static_cast<__mmask16>((1u << m) - 1);
  for (int64_t h = 0; h < nf; h += 16) {
    __m512 r[16];
    for (int i = 0; i < 16; ++i) r[i] = i < m ? _mm512_loadu_ps(out + i * width + h) : _mm512_setzero_ps();
    transpose16(r);
    // r[f] now holds frame h + f's rows.
    const int64_t n = std::min<int64_t>(16, nf - h);
    for (int64_t f = 0; f < n; ++f) {
      float* yr = y + (h + f) * ldy;
      const __m512 v = accumulate ? _mm512_add_ps(_mm512_maskz_loadu_ps(rows, yr), r[f]) : r[f];
      _mm512_mask_storeu_ps(yr, rows, v);
    }
  }
}

namespace {

// e^x as the AVX2 kernels work it out, sixteen at a time.
AVX512 inline __m512 exp16(__m512 x) {
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3365447505531f)), _mm512_set1_ps(88.3762626647949f));
  const __m512 fx = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(0.693359375f), x);
  x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(-2.12194440e-4f), x);
  __m512 y = _mm512_set1_ps(1.9875691500E-4f);
  y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.3981999507E-3f));
  y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(8.3334519073E-3f));
  y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(4.1665795894E-2f));
  y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.6666665459E-1f));
  y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(5.0000001201E-1f));
  y = _mm512_fmadd_ps(y, _mm512_mul_ps(x, x), _mm512_add_ps(x, _mm512_set1_ps(1.0f)));
  const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(fx), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}

}  // namespace

namespace {

// Lanes [0, n) of a 16-float chunk.
AVX512 inline __mmask16 firstLanes(int64_t n) { return static_cast<__mmask16>(n >= 16 ? 0xffff : (1u << n) - 1); }

// Scores of keys [j0, j0 + KN) against q (its C chunks in registers), scaled, the mask added.
template <int C, int KN>
AVX512 inline void scoreKeys(const __m512 (&qc)[C], __mmask16 tail, const float* k, int64_t ldk, int64_t j0, float scale, const float* mask,
                             float* scores) {
  __m512 acc[KN];
#pragma GCC unroll 8
  for (int j = 0; j < KN; ++j) acc[j] = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
#pragma GCC unroll 8
    for (int j = 0; j < KN; ++j) {
      const float* row = k + (j0 + j) * ldk + 16 * c;
      const __m512 kv = c + 1 < C ? _mm512_loadu_ps(row) : _mm512_maskz_loadu_ps(tail, row);
      acc[j] = _mm512_fmadd_ps(qc[c], kv, acc[j]);
    }
#pragma GCC unroll 8
  for (int j = 0; j < KN; ++j) scores[j0 + j] = _mm512_reduce_add_ps(acc[j]) * scale + (mask ? mask[j0 + j] : 0.0f);
}

// One query against Tk keys of one head, hd = 16 (C - 1) + (1..16) wide:
// the query and the output row stay in registers, eight keys' sums at a time.
template <int C>
AVX512 void attendRow16(const float* q, const float* k, int64_t ldk, const float* v, int64_t ldv, int64_t Tk, int64_t hd, float scale,
                        const float* mask, float* scores, float* out) {
  const __mmask16 tail = firstLanes(hd - 16 * (C - 1));
  __m512 qc[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) qc[c] = c + 1 < C ? _mm512_loadu_ps(q + 16 * c) : _mm512_maskz_loadu_ps(tail, q + 16 * c);
  // The keys and values of a decoding step come from memory: the keys are
  // asked for ahead, the values (not read before the softmax) meanwhile into
  // the second-level cache.
  auto fetch = [&](const float* row, int hint) {
    for (int64_t e = 0; e < hd; e += 16) {
      if (hint == 0) _mm_prefetch(reinterpret_cast<const char*>(row + e), _MM_HINT_T0);
      else _mm_prefetch(reinterpret_cast<const char*>(row + e), _MM_HINT_T1);
    }
  };
  constexpr int64_t kBlock = 8;
  int64_t j = 0;
  for (; j + kBlock <= Tk; j += kBlock) {
    for (int64_t a = j + kRowsAhead; a < std::min(Tk, j + kRowsAhead + kBlock); ++a) fetch(k + a * ldk, 0);
    for (int64_t a = j; a < j + kBlock; ++a) fetch(v + a * ldv, 1);
    scoreKeys<C, kBlock>(qc, tail, k, ldk, j, scale, mask, scores);
  }
  for (; j < Tk; ++j) {
    fetch(v + j * ldv, 1);
    scoreKeys<C, 1>(qc, tail, k, ldk, j, scale, mask, scores);
  }
  // Softmax over the scores.
  __m512 mv = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (int64_t i = 0; i < Tk; i += 16) mv = _mm512_max_ps(mv, _mm512_mask_loadu_ps(mv, firstLanes(Tk - i), scores + i));
  const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(mv));
  __m512 sv = _mm512_setzero_ps();
  for (int64_t i = 0; i < Tk; i += 16) {
    const __mmask16 lanes = firstLanes(Tk - i);
    const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, scores + i), m));
    _mm512_mask_storeu_ps(scores + i, lanes, e);
    sv = _mm512_add_ps(sv, _mm512_maskz_mov_ps(lanes, e));
  }
  const float inv = 1.0f / _mm512_reduce_add_ps(sv);
  __m512 o[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) o[c] = _mm512_setzero_ps();
  for (j = 0; j < Tk; ++j) {
    const __m512 p = _mm512_set1_ps(scores[j]);
    const float* row = v + j * ldv;
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) o[c] = _mm512_fmadd_ps(p, c + 1 < C ? _mm512_loadu_ps(row + 16 * c) : _mm512_maskz_loadu_ps(tail, row + 16 * c), o[c]);
  }
  const __m512 norm = _mm512_set1_ps(inv);
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    if (c + 1 < C) _mm512_storeu_ps(out + 16 * c, _mm512_mul_ps(o[c], norm));
    else _mm512_mask_storeu_ps(out + 16 * c, tail, _mm512_mul_ps(o[c], norm));
  }
}

}  // namespace

bool attendRowAvx512(const float* q, const float* k, int64_t ldk, const float* v, int64_t ldv, int64_t Tk, int64_t hd, float scale,
                     const float* mask, float* scores, float* out) {
  using Fn = void (*)(const float*, const float*, int64_t, const float*, int64_t, int64_t, int64_t, float, const float*, float*, float*);
  static constexpr Fn byChunks[8] = {attendRow16<1>, attendRow16<2>, attendRow16<3>, attendRow16<4>,
                                     attendRow16<5>, attendRow16<6>, attendRow16<7>, attendRow16<8>};
  const int64_t chunks = (hd + 15) / 16;
  if (Tk <= 0 || chunks < 1 || chunks > 8) return false;
  byChunks[chunks - 1](q, k, ldk, v, ldv, Tk, hd, scale, mask, scores, out);
  return true;
}

AVX512 void finishRowsAvx512(const float* from, int64_t ldf, int64_t T, int64_t rn, const float* bias, bool silu, float* y, int64_t ldy) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t t = 0; t < T; ++t) {
    const float* f = from + t * ldf;
    float* o = y + t * ldy;
    for (int64_t r = 0; r < rn; r += 16) {
      const __mmask16 m = static_cast<__mmask16>(rn - r >= 16 ? 0xffff : (1u << (rn - r)) - 1);
      __m512 v = _mm512_maskz_loadu_ps(m, f + r);
      if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, bias + r));
      if (silu) v = _mm512_div_ps(v, _mm512_add_ps(one, exp16(_mm512_sub_ps(_mm512_setzero_ps(), v))));
      _mm512_mask_storeu_ps(o + r, m, v);
    }
  }
}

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

AVX512 void affineDequantRowsAvx512(const uint32_t* words, int64_t wordsPerRow, Groups sb,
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
    const Groups gr = sb + r * groupsPerRow;
    float* o = out + r * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const __m512 s = _mm512_set1_ps(gr.scale(g)), b = _mm512_set1_ps(gr.bias(g));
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

// Attention's small products (a piece of query rows against a head's keys,
// or its weights against the values) on the same tiles as the weights'
// products: one operand's rows broadcast, the other's 32 at a time in a strip.
AVX512 void matmulNTAvx512(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K) {
  static constexpr TileFn<float, float> tiles[kTileRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};
  // A's rows are the frames, turned into strips (column-major within a strip); B's rows the tiles' rows.
  thread_local std::vector<float> strips;
  const int64_t count = (M + kGemmFrames - 1) / kGemmFrames;
  strips.assign(static_cast<size_t>(count * K * kGemmFrames), 0.0f);
  for (int64_t i = 0; i < M; ++i) {
    float* o = strips.data() + (i / kGemmFrames) * K * kGemmFrames + i % kGemmFrames;
    for (int64_t k = 0; k < K; ++k) o[k * kGemmFrames] = A[i * lda + k];
  }
  alignas(64) float out[kTileRows * kGemmFrames];
  for (int64_t s = 0; s < count; ++s) {
    const int64_t t0 = s * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, M - t0);
    for (int64_t r = 0; r < N; r += kTileRows) {
      const int m = static_cast<int>(std::min<int64_t>(kTileRows, N - r));
      tiles[m - 1](B + r * ldb, ldb, strips.data() + s * K * kGemmFrames, K, out);
      storeTileAvx512(out, kGemmFrames, m, nf, C + t0 * ldc + r, ldc, false);
    }
  }
}

AVX512 void matmulNNAvx512(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t M, int64_t N, int64_t K) {
  static constexpr TileFn<float, float> tiles[kTileRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};
  // B's rows already run along k: 32 of its columns a strip, as they lie. A's rows are the tiles' rows.
  thread_local std::vector<float> strips;
  const int64_t count = (N + kGemmFrames - 1) / kGemmFrames;
  strips.resize(static_cast<size_t>(count * K * kGemmFrames));
  for (int64_t s = 0; s < count; ++s) {
    const int64_t j0 = s * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, N - j0);
    const __mmask16 lo = static_cast<__mmask16>(nf >= 16 ? 0xffff : (1u << nf) - 1);
    const __mmask16 hi = static_cast<__mmask16>(nf >= 32 ? 0xffff : nf > 16 ? (1u << (nf - 16)) - 1 : 0);
    float* o = strips.data() + s * K * kGemmFrames;
    for (int64_t k = 0; k < K; ++k) {
      _mm512_storeu_ps(o + k * kGemmFrames, _mm512_maskz_loadu_ps(lo, B + k * ldb + j0));
      _mm512_storeu_ps(o + k * kGemmFrames + 16, _mm512_maskz_loadu_ps(hi, B + k * ldb + j0 + 16));
    }
  }
  alignas(64) float out[kTileRows * kGemmFrames];
  for (int64_t s = 0; s < count; ++s) {
    const int64_t j0 = s * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, N - j0);
    const __mmask16 lo = static_cast<__mmask16>(nf >= 16 ? 0xffff : (1u << nf) - 1);
    const __mmask16 hi = static_cast<__mmask16>(nf >= 32 ? 0xffff : nf > 16 ? (1u << (nf - 16)) - 1 : 0);
    for (int64_t r = 0; r < M; r += kTileRows) {
      const int m = static_cast<int>(std::min<int64_t>(kTileRows, M - r));
      tiles[m - 1](A + r * lda, lda, strips.data() + s * K * kGemmFrames, K, out);
      for (int i = 0; i < m; ++i) {
        float* c = C + (r + i) * ldc + j0;
        _mm512_mask_storeu_ps(c, lo, _mm512_load_ps(out + i * kGemmFrames));
        _mm512_mask_storeu_ps(c + 16, hi, _mm512_load_ps(out + i * kGemmFrames + 16));
      }
    }
  }
}

void panelTimesFramesAvx512(const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* packed, int64_t K, int64_t k0,
                            int64_t T, float* y, int64_t ldy, bool accumulate) {
  static constexpr TileFn<float, float> tiles[kTileRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};
  tilesOverFrames<kGemmFrames, float, float, kTileRows, storeTileAvx512>(tiles, panel, ldp, rn, kc, packed + k0 * kGemmFrames, K * kGemmFrames, T, y, ldy,
                                                                   accumulate);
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

constexpr int kBf16TileRows = 12;

template <int M>
AVX512BF16 void tileBf16(const uint16_t* w, int64_t ldw, const uint32_t* strip, int64_t pairs, float* out) {
  __m512 a0[M], a1[M];
#pragma GCC unroll 12
  for (int i = 0; i < M; ++i) a0[i] = a1[i] = _mm512_setzero_ps();
  for (int64_t p = 0; p < pairs; ++p) {
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(strip + p * kGemmFrames);
    const __m512bh b1 = (__m512bh)_mm512_loadu_si512(strip + p * kGemmFrames + 16);
#pragma GCC unroll 12
    for (int i = 0; i < M; ++i) {
      uint32_t pair;
      std::memcpy(&pair, w + i * ldw + 2 * p, sizeof pair);
      const __m512bh v = (__m512bh)_mm512_set1_epi32(static_cast<int>(pair));
      a0[i] = _mm512_dpbf16_ps(a0[i], v, b0);
      a1[i] = _mm512_dpbf16_ps(a1[i], v, b1);
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < M; ++i) {
    _mm512_storeu_ps(out + i * kGemmFrames, a0[i]);
    _mm512_storeu_ps(out + i * kGemmFrames + 16, a1[i]);
  }
}

}  // namespace

bool cpuHasAvx512Bf16() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bf16");
}

AVX512BF16 void packFramesBf16(const float* x, int64_t ldx, int64_t T, int64_t K, int64_t strip, int64_t p0, int64_t p1, uint32_t* packed) {
  uint32_t* o = packed + strip * (K / 2) * kGemmFrames;
  const int64_t t0 = strip * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
  // Sixteen pairs of sixteen frames rounded at once (to nearest even, as
  // floatToBf16 rounds), turned around in registers and stored as each
  // pair's sixteen frames, frames past T as zeros. Scattered frame by frame
  // into the pairs' rows, they took a twentieth of the encoder's products.
  for (int64_t h = 0; h < kGemmFrames; h += 16)
    for (int64_t p = p0; p < p1; p += 16) {
      const int64_t n = std::min<int64_t>(16, p1 - p);
      const __mmask16 lo = static_cast<__mmask16>(n >= 8 ? 0xffff : (1u << (2 * n)) - 1);
      const __mmask16 hi = static_cast<__mmask16>(n >= 16 ? 0xffff : n > 8 ? (1u << (2 * (n - 8))) - 1 : 0);
      __m512 r[16];
      for (int64_t f = 0; f < 16; ++f) {
        if (h + f >= nf) {
          r[f] = _mm512_setzero_ps();
          continue;
        }
        const float* xr = x + (t0 + h + f) * ldx + 2 * p;
        r[f] = (__m512)_mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(hi, xr + 16), _mm512_maskz_loadu_ps(lo, xr));
      }
      transpose16(r);
      for (int64_t i = 0; i < n; ++i) _mm512_storeu_ps(reinterpret_cast<float*>(o + (p + i) * kGemmFrames + h), r[i]);
    }
}

AVX512BF16 void affineDequantRowsBf16(const uint32_t* words, int64_t wordsPerRow, Groups sb,
                                      int64_t groupsPerRow, int bits, int groupSize, int64_t cols, int64_t count, uint16_t* out,
                                      int64_t prefetchWords) {
  // 32 values at a time, each rounded as the f32 dequantisation gives it; group sizes make cols a multiple of 32.
  const __m128i low = _mm_set1_epi8(0x0f);
  const int64_t groups = cols / groupSize, rowWords = cols * bits / 32;
  for (int64_t r = 0; r < count; ++r) {
    const uint32_t* w = words + r * wordsPerRow;
    if (prefetchWords)
      for (int64_t i = 0; i < rowWords; i += 16) _mm_prefetch(reinterpret_cast<const char*>(w + prefetchWords + i), _MM_HINT_T1);
    // The rows a few on within this piece: a piece's first rows come from memory, unannounced.
    if (r + kRowsAhead < count)
      for (int64_t i = 0; i < rowWords; i += 16) _mm_prefetch(reinterpret_cast<const char*>(w + kRowsAhead * wordsPerRow + i), _MM_HINT_T0);
    const Groups gr = sb + r * groupsPerRow;
    uint16_t* o = out + r * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const __m512 s = _mm512_set1_ps(gr.scale(g)), b = _mm512_set1_ps(gr.bias(g));
      const int64_t base = g * groupSize;
      for (int64_t j = 0; j < groupSize; j += 32) {
        __m128i first, second;
        if (bits == 4) {
          // Byte k holds code 2k in its low nibble and code 2k + 1 in its high one.
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + ((base + j) >> 3)));
          const __m128i lo = _mm_and_si128(v, low), hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
          first = _mm_unpacklo_epi8(lo, hi), second = _mm_unpackhi_epi8(lo, hi);
        } else {
          first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + ((base + j) >> 2)));
          second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + ((base + j) >> 2) + 4));
        }
        const __m512 a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(first)), s, b);
        const __m512 c = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(second)), s, b);
        _mm512_storeu_si512(o + base + j, (__m512i)_mm512_cvtne2ps_pbh(c, a));
      }
    }
  }
}

namespace {
// Twelve rows a tile: 24 sums cover the products' latency, and each frame load serves twelve rows.
constexpr TileFn<uint16_t, uint32_t> kBf16Tiles[kBf16TileRows] = {tileBf16<1>, tileBf16<2>, tileBf16<3>,  tileBf16<4>,
                                                                 tileBf16<5>, tileBf16<6>, tileBf16<7>,  tileBf16<8>,
                                                                 tileBf16<9>, tileBf16<10>, tileBf16<11>, tileBf16<12>};
}  // namespace

void panelTimesFramesBf16(const uint16_t* panel, int64_t ldp, int64_t rn, int64_t kc, const uint32_t* packed, int64_t K, int64_t k0,
                          int64_t T, float* y, int64_t ldy, bool accumulate) {
  tilesOverFrames<kGemmFrames, uint16_t, uint32_t, kBf16TileRows, storeTileAvx512>(kBf16Tiles, panel, ldp, rn, kc / 2, packed + (k0 / 2) * kGemmFrames, (K / 2) * kGemmFrames, T, y, ldy, accumulate);
}

void panelTimesStripBf16(const uint16_t* panel, int64_t ldp, int64_t rn, int64_t pairs, const uint32_t* strip, float* out) {
  for (int64_t r = 0; r < rn; r += kBf16TileRows) {
    const int m = static_cast<int>(std::min<int64_t>(kBf16TileRows, rn - r));
    kBf16Tiles[m - 1](panel + r * ldp, ldp, strip, pairs, out + r * kGemmFrames);
  }
}

}  // namespace tensor::kernels::detail

// ---------------------------------------------------------------- 8-bit integers
//
// Packed (affine) weights on processors with AVX-512 VNNI: the weight codes
// are multiplied as they are stored (unsigned bytes; 4-bit codes widened to
// bytes) with the inputs as signed bytes, four products per lane per
// instruction with 32-bit sums. Many frames take one code a value, in blocks
// of 32 columns with a scale each (see roundsToInt8Blocks); each block's sum
// is scaled by the weight's group scale and the frame block's, and the
// weight's group bias times the frame group's sum of rounded values is added.
// Decoding's few inputs take two codes a value (see roundsToInt8), a first
// one and a second, 254 times finer, for what the first left over.
#define AVX512VNNI __attribute__((target(VOXARO_AVX512VNNI_TARGET)))
namespace tensor::kernels::detail {
namespace {

// What a tile reads of one strip's frames, from its first block on.
struct Int8Strip {
  const uint32_t* codes;  // [quads][kGemmFrames]
  const float* scales;    // [blocks][kGemmFrames]
  const float* sums;      // [groups][kGemmFrames]
};

// M rows x 32 frames. Each block of 32 columns sums in integers over its
// eight quads, then turns into floats with its frames' scales times the
// weights' group scale; the group's bias term follows its last block.
template <int M>
AVX512VNNI void tileInt8(const uint8_t* w, int64_t ldw, Groups sb, int64_t groupsPerRow, int64_t groups, int groupSize,
                         const Int8Strip& f, float* out) {
  constexpr int64_t kQuads = kInt8Block / 4;
  __m512 f0[M], f1[M];
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) f0[i] = f1[i] = _mm512_setzero_ps();
  const int64_t blocksPerGroup = groupSize / kInt8Block;
  for (int64_t g = 0; g < groups; ++g) {
    float ws[M];
#pragma GCC unroll 6
    for (int i = 0; i < M; ++i) ws[i] = sb.scale(i * groupsPerRow + g);
    for (int64_t j = 0; j < blocksPerGroup; ++j) {
      const int64_t block = g * blocksPerGroup + j;
      const uint8_t* wb = w + block * kInt8Block;
      const uint32_t* c = f.codes + block * kQuads * kGemmFrames;
      __m512i i0[M], i1[M];
#pragma GCC unroll 6
      for (int i = 0; i < M; ++i) i0[i] = i1[i] = _mm512_setzero_si512();
#pragma GCC unroll 8
      for (int64_t p = 0; p < kQuads; ++p) {
        const __m512i b0 = _mm512_loadu_si512(c + p * kGemmFrames), b1 = _mm512_loadu_si512(c + p * kGemmFrames + 16);
#pragma GCC unroll 6
        for (int i = 0; i < M; ++i) {
          uint32_t quad;
          std::memcpy(&quad, wb + i * ldw + 4 * p, sizeof quad);
          const __m512i v = _mm512_set1_epi32(static_cast<int>(quad));
          i0[i] = dpbusd512(i0[i], v, b0);
          i1[i] = dpbusd512(i1[i], v, b1);
        }
      }
      const float* fs = f.scales + block * kGemmFrames;
      const __m512 s0 = _mm512_loadu_ps(fs), s1 = _mm512_loadu_ps(fs + 16);
#pragma GCC unroll 6
      for (int i = 0; i < M; ++i) {
        const __m512 sc = _mm512_set1_ps(ws[i]);
        f0[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i0[i]), _mm512_mul_ps(s0, sc), f0[i]);
        f1[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i1[i]), _mm512_mul_ps(s1, sc), f1[i]);
      }
    }
    const __m512 x0 = _mm512_loadu_ps(f.sums + g * kGemmFrames), x1 = _mm512_loadu_ps(f.sums + g * kGemmFrames + 16);
#pragma GCC unroll 6
    for (int i = 0; i < M; ++i) {
      const __m512 bi = _mm512_set1_ps(sb.bias(i * groupsPerRow + g));
      f0[i] = _mm512_fmadd_ps(x0, bi, f0[i]);
      f1[i] = _mm512_fmadd_ps(x1, bi, f1[i]);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    _mm512_storeu_ps(out + i * kGemmFrames, f0[i]);
    _mm512_storeu_ps(out + i * kGemmFrames + 16, f1[i]);
  }
}

using Int8TileFn = void (*)(const uint8_t*, int64_t, Groups, int64_t, int64_t, int, const Int8Strip&, float*);

}  // namespace

bool cpuHasAvx512Vnni() {
  __builtin_cpu_init();
  return VOXARO_CPU_HAS_AVX512VNNI() && __builtin_cpu_supports("avx512bw");
}

int64_t int8FrameWords(int64_t T, int64_t K, int groupSize) {
  const int64_t strips = (T + kGemmFrames - 1) / kGemmFrames;
  return strips * kGemmFrames * (K / 4 + K / kInt8Block + K / groupSize);
}

namespace {

// One group of an input's values as its coarse and fine codes (see
// roundsToInt8; at most 256 values): the group's scale and the sum of its
// rounded values come back. Null values stand for zeros.
AVX512VNNI void roundGroupInt8(const float* xr, int groupSize, int8_t* coarse, int8_t* fine, float& scale, float& sum) {
  float top = 0;
  if (xr) {
    __m512 largest = _mm512_setzero_ps();
    for (int j = 0; j < groupSize; j += 16) largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_loadu_ps(xr + j)));
    top = _mm512_reduce_max_ps(largest);
  }
  const float inv = top > 0 ? 127.0f / top : 0.0f;
  scale = top / 127.0f;
  const __m512 vinv = _mm512_set1_ps(inv), vinvFine = _mm512_set1_ps(inv * 254.0f), vscale = _mm512_set1_ps(scale),
               vfine = _mm512_set1_ps(scale / 254.0f);
  __m512 total = _mm512_setzero_ps();
  for (int j = 0; j < groupSize; j += 16) {
    const __m512 v = xr ? _mm512_loadu_ps(xr + j) : _mm512_setzero_ps();
    const __m512 a = _mm512_roundscale_ps(_mm512_mul_ps(v, vinv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 b = _mm512_roundscale_ps(_mm512_mul_ps(_mm512_fnmadd_ps(a, vscale, v), vinvFine), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    total = _mm512_add_ps(total, _mm512_fmadd_ps(b, vfine, _mm512_mul_ps(a, vscale)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coarse + j), _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(a)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(fine + j), _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(b)));
  }
  sum = _mm512_reduce_add_ps(total);
}

}  // namespace

AVX512VNNI void packFramesInt8(const float* x, int64_t T, int64_t K, int groupSize, int64_t strip, int64_t k0, int64_t k1,
                               uint32_t* packed) {
  const int64_t groups = K / groupSize, blocks = K / kInt8Block, t0 = strip * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
  const int64_t quadsPerStrip = K / 4 * kGemmFrames, strips = (T + kGemmFrames - 1) / kGemmFrames;
  uint32_t* oc = packed + strip * quadsPerStrip;
  float* os = reinterpret_cast<float*>(packed + strips * quadsPerStrip) + strip * (blocks + groups) * kGemmFrames;
  float* ox = os + blocks * kGemmFrames;
  const int64_t blocksPerGroup = groupSize / kInt8Block;
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  for (int64_t f = 0; f < kGemmFrames; ++f) {
    const float* xr = f < nf ? x + (t0 + f) * K : nullptr;
    for (int64_t g = k0 / groupSize; g < k1 / groupSize; ++g) {
      float sum = 0;
      for (int64_t j = 0; j < blocksPerGroup; ++j) {
        const int64_t block = g * blocksPerGroup + j;
        const __m512 v0 = xr ? _mm512_loadu_ps(xr + block * kInt8Block) : _mm512_setzero_ps();
        const __m512 v1 = xr ? _mm512_loadu_ps(xr + block * kInt8Block + 16) : _mm512_setzero_ps();
        const float top = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
        const float inv = top > 0 ? 127.0f / top : 0.0f, scale = top / 127.0f;
        const __m512 vinv = _mm512_set1_ps(inv);
        const __m512i a0 = _mm512_cvtps_epi32(_mm512_roundscale_ps(_mm512_mul_ps(v0, vinv), kNearest));
        const __m512i a1 = _mm512_cvtps_epi32(_mm512_roundscale_ps(_mm512_mul_ps(v1, vinv), kNearest));
        // The codes' sum is an exact integer (at most 32 x 127), scaled once and rounded before it is added
        // (not fused with the addition), as every packing rounds it.
        float blockSum = static_cast<float>(_mm512_reduce_add_epi32(_mm512_add_epi32(a0, a1))) * scale;
        __asm__("" : "+x"(blockSum));
        sum += blockSum;
        alignas(64) uint32_t quads[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(quads), _mm512_cvtsepi32_epi8(a0));
        _mm_store_si128(reinterpret_cast<__m128i*>(quads + 4), _mm512_cvtsepi32_epi8(a1));
        uint32_t* o = oc + block * (kInt8Block / 4) * kGemmFrames + f;
        for (int q = 0; q < 8; ++q) o[q * kGemmFrames] = quads[q];
        os[block * kGemmFrames + f] = scale;
      }
      ox[g * kGemmFrames + f] = sum;
    }
  }
}

namespace {
AVX512VNNI inline __m512i evensThenOdds(const int8_t* p, __m512i split, __m512i halves) {
  return _mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(_mm512_loadu_si512(p), split));
}
}  // namespace

AVX512VNNI void roundRowInt8(const float* x, int64_t cols, int groupSize, bool nibbleOrder, int8_t* coarse, int8_t* fine,
                             float* fineScales, float* sums) {
  for (int64_t g = 0; g < cols / groupSize; ++g) {
    float scale = 0;
    roundGroupInt8(x + g * groupSize, groupSize, coarse + g * groupSize, fine + g * groupSize, scale, sums[g]);
    fineScales[g] = scale / 254.0f;
  }
  if (!nibbleOrder) return;
  // 4-bit rows give 128 codes at a time (64 bytes) as their 64 even codes,
  // then their 64 odd ones; a row's last 64 codes, if it has an odd number of
  // 64s, as their 32 even ones, then their 32 odd ones. Each 64 first goes to
  // its evens and odds (evens before odds within 16 bytes, then the lanes'
  // halves gathered), then two such 64s swap halves.
  const __m512i split = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m512i halves = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  for (int8_t* p : {coarse, fine}) {
    int64_t j = 0;
    for (; j + 128 <= cols; j += 128) {
      const __m512i a = evensThenOdds(p + j, split, halves), b = evensThenOdds(p + j + 64, split, halves);
      _mm512_storeu_si512(p + j, _mm512_shuffle_i64x2(a, b, 0x44));
      _mm512_storeu_si512(p + j + 64, _mm512_shuffle_i64x2(a, b, 0xee));
    }
    if (j < cols) _mm512_storeu_si512(p + j, evensThenOdds(p + j, split, halves));
  }
}

namespace {

// Sixteen groups' scales or biases from `g0` on (`n` of them), as floats.
AVX512VNNI inline __m512 groupValues(const void* values, const Groups& sb, int64_t g0, int n) {
  const __mmask16 m = static_cast<__mmask16>(n >= 16 ? 0xffff : (1u << n) - 1);
  if (!sb.bf16 && !sb.f16) return _mm512_maskz_loadu_ps(m, static_cast<const float*>(values) + g0);
  const __m256i h = _mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(values) + g0);
  if (sb.f16) return _mm512_cvtph_ps(h);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// The lanes of a block whose first 64 codes lie at code `first` of a window
// and whose second at `second`: lanes 0-7 take the first's group (of the
// window's sixteen), lanes 8-15 the second's.
AVX512VNNI inline __m512i blockLanes(int64_t first, int64_t second, int groupSize) {
  return _mm512_mask_blend_epi32(0xff00, _mm512_set1_epi32(static_cast<int>(first / groupSize)),
                                 _mm512_set1_epi32(static_cast<int>(second / groupSize)));
}

// 128 4-bit codes of a row (64 bytes): the even codes (low nibbles) and the odd ones (high nibbles).
AVX512VNNI inline void nibbles128(const uint8_t* p, __m512i low, __m512i& even, __m512i& odd) {
  const __m512i v = _mm512_loadu_si512(p);
  even = _mm512_and_si512(v, low), odd = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
}

// A row's last 64 4-bit codes (32 bytes), both nibbles widened into one vector.
AVX512VNNI inline __m512i nibbles64(const uint8_t* p, __m512i low) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_and_si512(_mm512_inserti64x4(_mm512_castsi256_si512(v), _mm256_srli_epi16(v, 4), 1), low);
}

// A window of sixteen groups from g0 (n of them) for R rows against one
// input: each row's weight scales times the input's fine scales, and its
// bias term (biases times the input's sums) added into `bias`.
template <int R>
AVX512VNNI inline void windowScales(Groups sb, int64_t groupsPerRow, int64_t g0, int n, const float* fineScales, const float* sums,
                                    __m512 (&scale)[R], __m512 (&bias)[R]) {
  const __mmask16 m = static_cast<__mmask16>(n >= 16 ? 0xffff : (1u << n) - 1);
  const __m512 fs = _mm512_maskz_loadu_ps(m, fineScales + g0), xs = _mm512_maskz_loadu_ps(m, sums + g0);
  for (int r = 0; r < R; ++r) {
    const Groups row = sb + r * groupsPerRow;
    scale[r] = _mm512_mul_ps(groupValues(row.scales, sb, g0, n), fs);
    bias[r] = _mm512_fmadd_ps(groupValues(row.biases, sb, g0, n), xs, bias[r]);
  }
}

// R rows of 4-bit codes against one input's two codes, 128 codes a time:
// one 64-byte load holds the even codes in its low nibbles and the odd ones
// in its high nibbles, so a lane's four bytes are eight codes of one group
// (lanes 0-7 from the block's first 64 codes, 8-15 from its second) and both
// halves add into the same lanes. The groups' scales reach the lanes by one
// permutation a block, and the two codes' sums join before they are scaled
// (254 c + f is exact in a float: at most 8 * 15 * 127 * 255 in a lane).
// With the group size G (64 or 128, which groupSize repeats) known when
// compiled, the lanes' groups are constants: worked out with divisions on
// every call, they took a quarter of a call's time over rows in the cache.
template <int R, int G>
AVX512VNNI void rowsDotInt4(const uint8_t* bytes, int64_t rowBytes, Groups sb, int64_t groupsPerRow, int, int64_t cols,
                            const int8_t* coarse, const int8_t* fine, const float* fineScales, const float* sums, float* out) {
  constexpr int groupSize = G;
  const __m512i low = _mm512_set1_epi8(0x0f);
  const __m512 steps = _mm512_set1_ps(254.0f);
  const int64_t groups = cols / groupSize, window = 16 * groupSize;
  // Which of a window's sixteen groups each lane of block k holds (the same in every window).
  __m512i lanesOf[32];
  for (int64_t k = 0; k < window / 128; ++k) lanesOf[k] = blockLanes(128 * k, 128 * k + 64, groupSize);
  __m512 acc[R], bias[R];
  for (int r = 0; r < R; ++r) acc[r] = bias[r] = _mm512_setzero_ps();
  for (int64_t g0 = 0; g0 < groups; g0 += 16) {
    __m512 scale[R];
    windowScales<R>(sb, groupsPerRow, g0, static_cast<int>(std::min<int64_t>(16, groups - g0)), fineScales, sums, scale, bias);
    const int64_t j0 = g0 * groupSize, j1 = std::min(cols, j0 + window);
    int64_t j = j0;
    for (; j + 128 <= j1; j += 128) {
      const __m512i lanes = lanesOf[(j - j0) / 128];
      const __m512i cl = _mm512_loadu_si512(coarse + j), ch = _mm512_loadu_si512(coarse + j + 64);
      const __m512i fl = _mm512_loadu_si512(fine + j), fh = _mm512_loadu_si512(fine + j + 64);
      // The next R rows' lines, as many as this step reads, in the order they
      // lie in memory. Asked for row by row at this step's columns instead
      // (8 and 32 rows on), four rows side by side made a decoding step
      // 10-16 % slower on 2, 4 and 8 threads (alternated steps in one
      // process, AMD Zen 4); asked for further ahead in this order, no faster.
      const uint8_t* next = bytes + R * rowBytes + (j / 128) * R * 64;
      for (int r = 0; r < R; ++r) __builtin_prefetch(next + r * 64, 0, 3);
      for (int r = 0; r < R; ++r) {
        __m512i wl, wh;
        nibbles128(bytes + r * rowBytes + j / 2, low, wl, wh);
        const __m512i c = dpbusd512(dpbusd512(_mm512_setzero_si512(), wl, cl), wh, ch);
        const __m512i f = dpbusd512(dpbusd512(_mm512_setzero_si512(), wl, fl), wh, fh);
        const __m512 joined = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c), steps, _mm512_cvtepi32_ps(f));
        acc[r] = _mm512_fmadd_ps(joined, _mm512_permutexvar_ps(lanes, scale[r]), acc[r]);
      }
    }
    if (j < j1) {
      // The row's last 64 codes (an odd number of 64s, so groups of 64): 32 bytes, both nibbles widened into one vector.
      const __m512i xc = _mm512_loadu_si512(coarse + j), xf = _mm512_loadu_si512(fine + j);
      const __m512i lanes = _mm512_set1_epi32(static_cast<int>((j - j0) / groupSize));
      for (int r = 0; r < R; ++r) {
        const __m512i w = nibbles64(bytes + r * rowBytes + j / 2, low);
        const __m512i c = dpbusd512(_mm512_setzero_si512(), w, xc), f = dpbusd512(_mm512_setzero_si512(), w, xf);
        const __m512 joined = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c), steps, _mm512_cvtepi32_ps(f));
        acc[r] = _mm512_fmadd_ps(joined, _mm512_permutexvar_ps(lanes, scale[r]), acc[r]);
      }
    }
  }
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(acc[r]) + _mm512_reduce_add_ps(bias[r]);
}

// A row of 8-bit codes against one input's two codes, a group (B blocks of
// 64 codes) at a time. Every group's scales and the bias term are worked out
// sixteen groups at a time in vectors, not one by one. With the block count
// known when compiled the loop over a group's codes unrolls and the sums stay
// in registers, which otherwise go to the stack and back every 64 codes.
template <int B>
AVX512VNNI void rowDotInt8(const uint8_t* bytes, int64_t rowBytes, Groups sb, int64_t groupsPerRow, int groupSize, int64_t cols,
                           const int8_t* coarse, const int8_t* fine, const float* fineScales, const float* sums, float* out) {
  const __m512 steps = _mm512_set1_ps(254.0f);
  const int64_t groups = cols / groupSize;
  // The bias term goes into the same sums as the products: both are added up at the end.
  __m512 acc[1] = {_mm512_setzero_ps()};
  for (int64_t g0 = 0; g0 < groups; g0 += 16) {
    const int n = static_cast<int>(std::min<int64_t>(16, groups - g0));
    __m512 scale[1];
    windowScales<1>(sb, groupsPerRow, g0, n, fineScales, sums, scale, acc);
    alignas(64) float scaleOf[16];
    _mm512_store_ps(scaleOf, scale[0]);
    for (int g = 0; g < n; ++g) {
      const int64_t at = (g0 + g) * groupSize;
      __m512i c = _mm512_setzero_si512(), f = c;
      for (int k = 0; k < B; ++k) {
        const int64_t j = at + 64 * k;
        fetchRowsAhead(bytes + j, rowBytes);
        const __m512i v = _mm512_loadu_si512(bytes + j);
        c = dpbusd512(c, v, _mm512_loadu_si512(coarse + j));
        f = dpbusd512(f, v, _mm512_loadu_si512(fine + j));
      }
      // The two codes' sums join before they are scaled: one rounding of 254 c + f, as scaling each would round each.
      acc[0] = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_cvtepi32_ps(c), steps, _mm512_cvtepi32_ps(f)), _mm512_set1_ps(scaleOf[g]), acc[0]);
    }
  }
  *out = _mm512_reduce_add_ps(acc[0]);
}

}  // namespace

namespace {

// One packed row against NI inputs' two codes (input i's codes `cols`, its
// fine scales and sums `groups` apart), into out[i * ldo]: the row's codes
// are widened once a block for all of them. Blocks as rowsDotInt4 takes them
// for 4-bit rows, 64 codes (one group's lanes) for 8-bit ones; each input's
// own fine scales reach the lanes by a permutation of their own. `lanesOf`
// holds which of a window's sixteen groups each lane of block k holds: the
// same for every row.
template <int NI>
AVX512VNNI void rowDotInputsInt8(const uint8_t* row, Groups sb, int bits, int groupSize, int64_t cols, const int8_t* coarse,
                                 const int8_t* fine, const float* fineScales, const float* sums, float* out, int64_t ldo,
                                 const __m512i* lanesOf) {
  const __m512i low = _mm512_set1_epi8(0x0f);
  const __m512 steps = _mm512_set1_ps(254.0f);
  const int64_t groups = cols / groupSize, window = 16 * groupSize, step = bits == 4 ? 128 : 64;
  __m512 acc[NI];
  for (int i = 0; i < NI; ++i) acc[i] = _mm512_setzero_ps();
  for (int64_t g0 = 0; g0 < groups; g0 += 16) {
    const int n = static_cast<int>(std::min<int64_t>(16, groups - g0));
    const __mmask16 m = static_cast<__mmask16>(n >= 16 ? 0xffff : (1u << n) - 1);
    const __m512 ws = groupValues(sb.scales, sb, g0, n), wb = groupValues(sb.biases, sb, g0, n);
    __m512 fs[NI];
    for (int i = 0; i < NI; ++i) {
      fs[i] = _mm512_maskz_loadu_ps(m, fineScales + i * groups + g0);
      // The bias term joins the lanes' sums: all of them are added up at the end.
      acc[i] = _mm512_fmadd_ps(wb, _mm512_maskz_loadu_ps(m, sums + i * groups + g0), acc[i]);
    }
    const int64_t j0 = g0 * groupSize, j1 = std::min(cols, j0 + window);
    for (int64_t j = j0, k = 0; j < j1; j += step, ++k) {
      const bool last64 = bits == 4 && j + 128 > j1;
      // The last 64 codes of a 4-bit row lie in one group: the first half's lanes of their block.
      const __m512i lanes = last64 ? _mm512_permutexvar_epi32(_mm512_setzero_si512(), lanesOf[k]) : lanesOf[k];
      __m512i w0, w1 = _mm512_setzero_si512();
      if (bits == 8) {
        w0 = _mm512_loadu_si512(row + j);
      } else if (last64) {
        w0 = nibbles64(row + j / 2, low);
      } else {
        nibbles128(row + j / 2, low, w0, w1);
      }
      const bool two = bits == 4 && !last64;
      const __m512 wsl = _mm512_permutexvar_ps(lanes, ws);
      for (int i = 0; i < NI; ++i) {
        const int8_t *ci = coarse + i * cols + j, *fi = fine + i * cols + j;
        __m512i c = dpbusd512(_mm512_setzero_si512(), w0, _mm512_loadu_si512(ci));
        __m512i f = dpbusd512(_mm512_setzero_si512(), w0, _mm512_loadu_si512(fi));
        if (two) {
          c = dpbusd512(c, w1, _mm512_loadu_si512(ci + 64));
          f = dpbusd512(f, w1, _mm512_loadu_si512(fi + 64));
        }
        const __m512 joined = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c), steps, _mm512_cvtepi32_ps(f));
        acc[i] = _mm512_fmadd_ps(joined, _mm512_mul_ps(wsl, _mm512_permutexvar_ps(lanes, fs[i])), acc[i]);
      }
      if (last64) break;
    }
  }
  for (int i = 0; i < NI; ++i) out[i * ldo] = _mm512_reduce_add_ps(acc[i]);
}

}  // namespace

AVX512VNNI void affineRowsDotInputsInt8(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows,
                                        int bits, int groupSize, int64_t cols, int64_t inputs, const int8_t* coarse, const int8_t* fine,
                                        const float* fineScales, const float* sums, float* out, int64_t ldo) {
  using Fn = void (*)(const uint8_t*, Groups, int, int, int64_t, const int8_t*, const int8_t*, const float*, const float*, float*, int64_t,
                      const __m512i*);
  static constexpr Fn byCount[4] = {rowDotInputsInt8<1>, rowDotInputsInt8<2>, rowDotInputsInt8<3>, rowDotInputsInt8<4>};
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
  const int64_t rowBytes = wordsPerRow * 4, groups = cols / groupSize, step = bits == 4 ? 128 : 64;
  // Once for all the rows: worked out row by row, two divisions a block, they were a tenth of a prompt's products.
  __m512i lanesOf[64];
  for (int64_t k = 0; k < 16 * groupSize / step; ++k) lanesOf[k] = blockLanes(step * k, bits == 4 ? step * k + 64 : step * k, groupSize);
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* row = bytes + r * rowBytes;
    for (int64_t at = 0; at < rowBytes; at += 64) fetchRowsAhead(row + at, rowBytes);
    // Four inputs at a time: more sums than that no longer fit the registers beside the codes.
    for (int64_t i = 0; i < inputs; i += 4) {
      const int ni = static_cast<int>(std::min<int64_t>(4, inputs - i));
      byCount[ni - 1](row, sb + r * groupsPerRow, bits, groupSize, cols, coarse + i * cols, fine + i * cols, fineScales + i * groups,
                      sums + i * groups, out + i * ldo + r, ldo, lanesOf);
    }
  }
}

AVX512VNNI void affineRowsDotInt8(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows, int bits,
                                  int groupSize, int64_t cols, const int8_t* coarse, const int8_t* fine, const float* fineScales,
                                  const float* sums, float* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
  const int64_t rowBytes = wordsPerRow * 4;
  using Fn = void (*)(const uint8_t*, int64_t, Groups, int64_t, int, int64_t, const int8_t*, const int8_t*, const float*, const float*,
                      float*);
  // 8-bit rows one after another, in groups of 64 or 128 codes: eight at a
  // time, each with its own stream through memory side by side, took 5 % more
  // of a decoding step on eight threads and 10-12 % more on two or four,
  // though the input's codes were loaded once for all eight (alternated steps
  // in one process, AMD Zen 4). 4-bit rows four at a time: one by one their
  // nibbles' widening and scaling, shared by nothing, cost more than the
  // streams save.
  Fn four = nullptr, one = rowDotInt8<2>;
  if (bits == 4 && groupSize == 64) four = rowsDotInt4<4, 64>, one = rowsDotInt4<1, 64>;
  else if (bits == 4) four = rowsDotInt4<4, 128>, one = rowsDotInt4<1, 128>;
  else if (groupSize == 64) one = rowDotInt8<1>;
  int64_t r = 0;
  if (four)
    for (; r + 4 <= rows; r += 4)
      four(bytes + r * rowBytes, rowBytes, sb + r * groupsPerRow, groupsPerRow, groupSize, cols, coarse, fine, fineScales, sums, out + r);
  for (; r < rows; ++r)
    one(bytes + r * rowBytes, rowBytes, sb + r * groupsPerRow, groupsPerRow, groupSize, cols, coarse, fine, fineScales, sums, out + r);
}

void affine4CodesRows(const uint32_t* words, int64_t wordsPerRow, int64_t cols, int64_t count, uint8_t* out, int64_t prefetchWords) {
  const __m128i low = _mm_set1_epi8(0x0f);
  for (int64_t r = 0; r < count; ++r) {
    const uint32_t* w = words + r * wordsPerRow;
    if (prefetchWords)
      for (int64_t i = 0; i < cols / 8; i += 16) _mm_prefetch(reinterpret_cast<const char*>(w + prefetchWords + i), _MM_HINT_T1);
    uint8_t* o = out + r * cols;
    // Byte b holds code 2b in its low nibble and code 2b + 1 in its high one.
    for (int64_t j = 0; j < cols; j += 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j / 8));
      const __m128i lo = _mm_and_si128(v, low), hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j), _mm_unpacklo_epi8(lo, hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j + 16), _mm_unpackhi_epi8(lo, hi));
    }
  }
}

void panelTimesFramesInt8(const uint8_t* panel, int64_t ldp, int64_t rn, int64_t kc, Groups sb,
                          int64_t groupsPerRow, int groupSize, const uint32_t* packed, int64_t K, int64_t k0, int64_t T, float* y,
                          int64_t ldy, bool accumulate) {
  static constexpr Int8TileFn tiles[kTileRows] = {tileInt8<1>, tileInt8<2>, tileInt8<3>, tileInt8<4>, tileInt8<5>, tileInt8<6>};
  const int64_t groups = kc / groupSize, g0 = k0 / groupSize, allGroups = K / groupSize, blocks = K / kInt8Block;
  const int64_t quadsPerStrip = K / 4 * kGemmFrames, strips = (T + kGemmFrames - 1) / kGemmFrames;
  const float* stripScales = reinterpret_cast<const float*>(packed + strips * quadsPerStrip);
  auto one = [&](int64_t r, int m, int64_t s, int64_t, float* out) {
    const float* fs = stripScales + s * (blocks + allGroups) * kGemmFrames;
    const Int8Strip strip{packed + s * quadsPerStrip + (k0 / 4) * kGemmFrames, fs + (k0 / kInt8Block) * kGemmFrames,
                          fs + (blocks + g0) * kGemmFrames};
    tiles[m - 1](panel + r * ldp, ldp, sb + r * groupsPerRow, groupsPerRow, groups, groupSize, strip, out);
  };
  tilesOverFramesWith<kGemmFrames, decltype(one), kTileRows, storeTileAvx512>(one, rn, T, y, ldy, accumulate);
}

}  // namespace tensor::kernels::detail
