// AVX2/FMA fast paths. Compiled for that target function by function, so the
// rest of the program runs on any x86-64; the dispatcher only calls them when
// the processor reports both features.
// GCC 12's AVX-512 headers trip -Wmaybe-uninitialized on their own placeholder
// values once inlined; the warning is silenced for this file alone.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Tensor/Kernels.h"
#include "Tensor/KernelsAvx2Lanes.h"
#include "Tensor/KernelsTiles.h"

#define AVX2 __attribute__((target("avx2,fma")))

namespace tensor::kernels::detail {

AVX2 float dotAvx2(const float* a, const float* b, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = hsum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

AVX2 void affineRowDotAvx2(const uint32_t* words, Groups sb, int bits, int groupSize,
                           int64_t cols, const float* x, int64_t ldx, int64_t T, float* out, int64_t ldo) {
  constexpr int kMaxT = 8;
  if (T == 1 && bits == 8 && groupSize % 32 == 0) {
    // One input (decoding): four independent sums hide the multiply-add latency.
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
#define weights(at) \
  _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + (at))))), s, b)
    for (int64_t g = 0; g < cols / groupSize; ++g) {
      const __m256 s = _mm256_set1_ps(sb.scale(g)), b = _mm256_set1_ps(sb.bias(g));
      for (int64_t c = g * groupSize; c < (g + 1) * groupSize; c += 32) {
        a0 = _mm256_fmadd_ps(weights(c), _mm256_loadu_ps(x + c), a0);
        a1 = _mm256_fmadd_ps(weights(c + 8), _mm256_loadu_ps(x + c + 8), a1);
        a2 = _mm256_fmadd_ps(weights(c + 16), _mm256_loadu_ps(x + c + 16), a2);
        a3 = _mm256_fmadd_ps(weights(c + 24), _mm256_loadu_ps(x + c + 24), a3);
      }
    }
#undef weights
    out[0] = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    return;
  }
  for (int64_t t0 = 0; t0 < T; t0 += kMaxT) {
    const int64_t nt = std::min<int64_t>(kMaxT, T - t0);
    __m256 acc[kMaxT];
    for (int t = 0; t < kMaxT; ++t) acc[t] = _mm256_setzero_ps();
    const int64_t groups = cols / groupSize;
    const __m256i shifts4 = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask4 = _mm256_set1_epi32(0xf);
    for (int64_t g = 0; g < groups; ++g) {
      const __m256 s = _mm256_set1_ps(sb.scale(g)), b = _mm256_set1_ps(sb.bias(g));
      const int64_t base = g * groupSize;
      for (int64_t j = 0; j < groupSize; j += 8) {
        __m256i qi;
        if (bits == 4) {
          qi = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(words[(base + j) >> 3])), shifts4), mask4);
        } else {
          qi = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + ((base + j) >> 2))));
        }
        const __m256 w = _mm256_fmadd_ps(_mm256_cvtepi32_ps(qi), s, b);
        const float* xp = x + t0 * ldx + base + j;
        for (int64_t t = 0; t < nt; ++t) acc[t] = _mm256_fmadd_ps(w, _mm256_loadu_ps(xp + t * ldx), acc[t]);
      }
    }
    for (int64_t t = 0; t < nt; ++t) out[(t0 + t) * ldo] = hsum(acc[t]);
  }
}

AVX2 void affineDequantRowsAvx2(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow,
                                int bits, int groupSize, int64_t cols, int64_t count, float* out, int64_t prefetchWords) {
  const __m256i shifts4 = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i mask4 = _mm256_set1_epi32(0xf);
  const int64_t groups = cols / groupSize, rowWords = cols * bits / 32;
  for (int64_t r = 0; r < count; ++r) {
    const uint32_t* w = words + r * wordsPerRow;
    // The weights of the next piece are asked for now, so that they arrive while this one is multiplied.
    if (prefetchWords)
      for (int64_t i = 0; i < rowWords; i += 16) _mm_prefetch(reinterpret_cast<const char*>(w + prefetchWords + i), _MM_HINT_T1);
    const Groups gr = sb + r * groupsPerRow;
    float* o = out + r * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const __m256 s = _mm256_set1_ps(gr.scale(g)), b = _mm256_set1_ps(gr.bias(g));
      const int64_t base = g * groupSize;
      for (int64_t j = 0; j < groupSize; j += 8) {
        __m256i qi;
        if (bits == 4) {
          qi = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w[(base + j) >> 3])), shifts4), mask4);
        } else {
          qi = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + ((base + j) >> 2))));
        }
        _mm256_storeu_ps(o + base + j, _mm256_fmadd_ps(_mm256_cvtepi32_ps(qi), s, b));
      }
    }
  }
}

namespace {

// M rows x 16 frames (half a strip) in registers over `steps` columns, added
// to the sums in `out` (row stride 32) or, on a block's first columns, put
// there. The rows' weights lie ldw apart, or (Packed) column by column, M a column.
template <int M, bool Packed>
AVX2 void tileAvx2(const float* w, int64_t ldw, const float* half, int64_t steps, float* out, bool first) {
  __m256 a0[M], a1[M];
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    a0[i] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(out + i * kGemmFrames);
    a1[i] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(out + i * kGemmFrames + 8);
  }
  for (int64_t k = 0; k < steps; ++k) {
    const __m256 b0 = _mm256_loadu_ps(half + k * kGemmFrames), b1 = _mm256_loadu_ps(half + k * kGemmFrames + 8);
#pragma GCC unroll 6
    for (int i = 0; i < M; ++i) {
      const __m256 v = _mm256_broadcast_ss(Packed ? w + k * M + i : w + i * ldw + k);
      a0[i] = _mm256_fmadd_ps(v, b0, a0[i]);
      a1[i] = _mm256_fmadd_ps(v, b1, a1[i]);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    _mm256_storeu_ps(out + i * kGemmFrames, a0[i]);
    _mm256_storeu_ps(out + i * kGemmFrames + 8, a1[i]);
  }
}

using SumTile = void (*)(const float*, int64_t, const float*, int64_t, float*, bool);

}  // namespace

// As storeTileAvx512 with eight lanes: a whole tile's six rows (each eight
// frames turned around in registers) go to a frame in two stores; the
// shorter tiles at a block's end move value by value.
AVX2 void storeTileAvx2(const float* out, int64_t width, int m, int64_t nf, float* y, int64_t ldy, bool accumulate) {
  if (m != kTileRows) return storeTile(out, width, m, nf, y, ldy, accumulate);
  for (int64_t h = 0; h < nf; h += 8) {
    __m256 r[8], t[8];
    for (int i = 0; i < 8; ++i) r[i] = i < m ? _mm256_loadu_ps(out + i * width + h) : _mm256_setzero_ps();
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
      r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
      r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
      r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
    }
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);
      t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);
    }
    // t[f] now holds frame h + f's rows, the first six of its lanes.
    const int64_t n = std::min<int64_t>(8, nf - h);
    for (int64_t f = 0; f < n; ++f) {
      float* yr = y + (h + f) * ldy;
      __m128 lo = _mm256_castps256_ps128(t[f]), hi = _mm256_extractf128_ps(t[f], 1);
      if (accumulate) {
        lo = _mm_add_ps(lo, _mm_loadu_ps(yr));
        hi = _mm_add_ps(hi, _mm_castsi128_ps(_mm_loadu_si64(yr + 4)));
      }
      _mm_storeu_ps(yr, lo);
      // Two floats as one unaligned 64-bit word: a frame's row may start at any float.
      _mm_storeu_si64(yr + 4, _mm_castps_si128(hi));
    }
  }
}

// A strip's columns are taken a block at a time, every row tile over the
// block before the next: the block's frames (128 columns of 32 frames, 16 KB)
// stay in the first-level cache while the row tiles pass, where a tile over
// all of a strip's columns (160 KB at 1280, 640 KB at 5120) read them from
// the outer caches again for every six rows and stalled the multiply-adds.
// The sums over a strip gather in a small block of their own, a block's
// sums carried on from the last, so each output adds its columns in order.
// Rows six at a time column by column (ldp kRowsInSixes) make one stream of
// weights a tile, where rows apart are six.
void panelTimesStripSumsAvx2(const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* strip, int64_t nf, float* sums) {
  static constexpr SumTile apart[kTileRows] = {tileAvx2<1, false>, tileAvx2<2, false>, tileAvx2<3, false>,
                                               tileAvx2<4, false>, tileAvx2<5, false>, tileAvx2<6, false>};
  static constexpr SumTile sixes[kTileRows] = {tileAvx2<1, true>, tileAvx2<2, true>, tileAvx2<3, true>,
                                               tileAvx2<4, true>, tileAvx2<5, true>, tileAvx2<6, true>};
  constexpr int64_t kBlockColumns = 128;
  const bool packed = ldp == kRowsInSixes;
  const SumTile* tiles = packed ? sixes : apart;
  const int halves = nf > kGemmFrames / 2 ? 2 : 1;
  for (int64_t kb = 0; kb < kc; kb += kBlockColumns) {
    const int64_t kn = std::min(kBlockColumns, kc - kb);
    for (int64_t r = 0; r < rn; r += kTileRows) {
      const int m = static_cast<int>(std::min<int64_t>(kTileRows, rn - r));
      const float* w = packed ? panel + r * kc + kb * m : panel + r * ldp + kb;
      for (int h = 0; h < halves; ++h)
        tiles[m - 1](w, ldp, strip + kb * kGemmFrames + h * 16, kn, sums + r * kGemmFrames + h * 16, kb == 0);
    }
  }
}

void panelTimesStripsAvx2(const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* packed, int64_t K, int64_t k0, int64_t s0,
                          int64_t s1, int64_t T, float* y, int64_t ldy, bool accumulate) {
  thread_local std::vector<float> sums;
  sums.resize(static_cast<size_t>(rn * kGemmFrames));
  for (int64_t s = s0; s < s1; ++s) {
    const int64_t t0 = s * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
    if (nf <= 0) break;
    panelTimesStripSumsAvx2(panel, ldp, rn, kc, packed + s * K * kGemmFrames + k0 * kGemmFrames, nf, sums.data());
    for (int64_t r = 0; r < rn; r += kTileRows)
      storeTileAvx2(sums.data() + r * kGemmFrames, kGemmFrames, static_cast<int>(std::min<int64_t>(kTileRows, rn - r)), nf, y + t0 * ldy + r,
                    ldy, accumulate);
  }
}

void permuteForNibbles(const float* x, int64_t cols, float* out) {
  // Within every 32 weights (four words), the low nibbles of the 16 bytes come
  // first (weights 8w + 2k), then the high nibbles (weights 8w + 2k + 1).
  for (int64_t base = 0; base < cols; base += 32)
    for (int half = 0; half < 2; ++half)
      for (int b = 0; b < 16; ++b) out[base + half * 16 + b] = x[base + 8 * (b / 4) + 2 * (b % 4) + half];
}

AVX2 void affine4RowDotPermutedAvx2(const uint32_t* words, Groups sb, int groupSize, int64_t cols,
                                    const float* xperm, const float* xsum, int64_t T, float* out, int64_t ldo) {
  constexpr int kMaxT = 8;
  const int64_t groups = cols / groupSize;
  const __m128i low = _mm_set1_epi8(0x0f);
  if (T == 1) {
    // One input (decoding): the codes are summed unscaled within a group, in
    // four independent sums, and the group scale applied once to those sums.
    const __m256 zero = _mm256_setzero_ps();
    __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t base = g * groupSize;
      __m256 p0 = zero, p1 = zero, p2 = zero, p3 = zero;
      for (int64_t j = base; j < base + groupSize; j += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + (j >> 3)));
        const __m128i lo = _mm_and_si128(v, low), hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
        p0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo)), _mm256_loadu_ps(xperm + j), p0);
        p1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8))), _mm256_loadu_ps(xperm + j + 8), p1);
        p2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi)), _mm256_loadu_ps(xperm + j + 16), p2);
        p3 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))), _mm256_loadu_ps(xperm + j + 24), p3);
      }
      const __m256 s = _mm256_set1_ps(sb.scale(g));
      a0 = _mm256_fmadd_ps(s, p0, a0);
      a1 = _mm256_fmadd_ps(s, p1, a1);
      a2 = _mm256_fmadd_ps(s, p2, a2);
      a3 = _mm256_fmadd_ps(s, p3, a3);
    }
    float b = 0;
    for (int64_t g = 0; g < groups; ++g) b += sb.bias(g) * xsum[g];
    out[0] = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3))) + b;
    return;
  }
  // Group scales go onto the unpacked weights so the sums run over the whole row.
  for (int64_t t0 = 0; t0 < T; t0 += kMaxT) {
    const int64_t nt = std::min<int64_t>(kMaxT, T - t0);
    __m256 acc[kMaxT];
    for (int t = 0; t < kMaxT; ++t) acc[t] = _mm256_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
      const __m256 s = _mm256_set1_ps(sb.scale(g));
      const int64_t base = g * groupSize;
      for (int64_t j = 0; j < groupSize; j += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + ((base + j) >> 3)));
        const __m128i lo = _mm_and_si128(v, low), hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
        const __m256 q0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo)), s);
        const __m256 q1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8))), s);
        const __m256 q2 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi)), s);
        const __m256 q3 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))), s);
        for (int64_t t = 0; t < nt; ++t) {
          const float* xp = xperm + (t0 + t) * cols + base + j;
          __m256 a = acc[t];
          a = _mm256_fmadd_ps(q0, _mm256_loadu_ps(xp), a);
          a = _mm256_fmadd_ps(q1, _mm256_loadu_ps(xp + 8), a);
          a = _mm256_fmadd_ps(q2, _mm256_loadu_ps(xp + 16), a);
          a = _mm256_fmadd_ps(q3, _mm256_loadu_ps(xp + 24), a);
          acc[t] = a;
        }
      }
    }
    for (int64_t t = 0; t < nt; ++t) {
      float b = 0;
      for (int64_t g = 0; g < groups; ++g) b += sb.bias(g) * xsum[(t0 + t) * groups + g];
      out[(t0 + t) * ldo] = hsum(acc[t]) + b;
    }
  }
}

// As the 4-bit rows: scaled weights, vector sums over the row, one reduction.
__attribute__((target("avx512f,avx512bw,avx2,fma"))) void affine8RowDotAvx512(
    const uint32_t* words, Groups sb, int groupSize, int64_t cols, const float* x, const float* xsum,
    int64_t T, float* out, int64_t ldo) {
  constexpr int kMaxT = 8;
  const int64_t groups = cols / groupSize;
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
#define weights(at)                                                                                                       \
  _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + (at))))), \
                _mm512_set1_ps(sb.scale((at) / groupSize)))
#define codes(at) _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + (at)))))
  if (T == 1) {
    // One input (decoding): the codes are summed unscaled within a group and
    // the group scale applied once to those sums, not to every weight.
    const __m512 zero = _mm512_setzero_ps();
    __m512 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    if (groupSize % 64 == 0) {
      for (int64_t g = 0; g < groups; ++g) {
        const int64_t base = g * groupSize;
        __m512 p0 = zero, p1 = zero, p2 = zero, p3 = zero;
        for (int64_t c = base; c < base + groupSize; c += 64) {
          p0 = _mm512_fmadd_ps(codes(c), _mm512_loadu_ps(x + c), p0);
          p1 = _mm512_fmadd_ps(codes(c + 16), _mm512_loadu_ps(x + c + 16), p1);
          p2 = _mm512_fmadd_ps(codes(c + 32), _mm512_loadu_ps(x + c + 32), p2);
          p3 = _mm512_fmadd_ps(codes(c + 48), _mm512_loadu_ps(x + c + 48), p3);
        }
        const __m512 s = _mm512_set1_ps(sb.scale(g));
        a0 = _mm512_fmadd_ps(s, p0, a0);
        a1 = _mm512_fmadd_ps(s, p1, a1);
        a2 = _mm512_fmadd_ps(s, p2, a2);
        a3 = _mm512_fmadd_ps(s, p3, a3);
      }
    } else {
      for (int64_t g = 0; g < groups; ++g) {
        const int64_t base = g * groupSize;
        __m512 p0 = zero, p1 = zero;
        for (int64_t c = base; c < base + groupSize; c += 32) {
          p0 = _mm512_fmadd_ps(codes(c), _mm512_loadu_ps(x + c), p0);
          p1 = _mm512_fmadd_ps(codes(c + 16), _mm512_loadu_ps(x + c + 16), p1);
        }
        const __m512 s = _mm512_set1_ps(sb.scale(g));
        // Alternate accumulators so consecutive groups do not wait on each other.
        if (g & 1) {
          a2 = _mm512_fmadd_ps(s, p0, a2);
          a3 = _mm512_fmadd_ps(s, p1, a3);
        } else {
          a0 = _mm512_fmadd_ps(s, p0, a0);
          a1 = _mm512_fmadd_ps(s, p1, a1);
        }
      }
    }
    float b = 0;
    for (int64_t g = 0; g < groups; ++g) b += sb.bias(g) * xsum[g];
    out[0] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3))) + b;
    return;
  }
  for (int64_t t0 = 0; t0 < T; t0 += kMaxT) {
    const int64_t nt = std::min<int64_t>(kMaxT, T - t0);
    __m512 acc0[kMaxT], acc1[kMaxT];
    for (int t = 0; t < kMaxT; ++t) acc0[t] = acc1[t] = _mm512_setzero_ps();
    for (int64_t c = 0; c < cols; c += 32) {
      const __m512 q0 = weights(c), q1 = weights(c + 16);
      for (int64_t t = 0; t < nt; ++t) {
        const float* xp = x + (t0 + t) * cols + c;
        acc0[t] = _mm512_fmadd_ps(q0, _mm512_loadu_ps(xp), acc0[t]);
        acc1[t] = _mm512_fmadd_ps(q1, _mm512_loadu_ps(xp + 16), acc1[t]);
      }
    }
    for (int64_t t = 0; t < nt; ++t) {
      float b = 0;
      for (int64_t g = 0; g < groups; ++g) b += sb.bias(g) * xsum[(t0 + t) * groups + g];
      out[(t0 + t) * ldo] = _mm512_reduce_add_ps(_mm512_add_ps(acc0[t], acc1[t])) + b;
    }
  }
}
#undef weights
#undef codes

AVX2 void bf16ToFloatAvx2(const uint16_t* in, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)));
  }
  for (; i < n; ++i) {
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
    std::memcpy(out + i, &bits, 4);
  }
}

__attribute__((target("avx2,fma,f16c"))) void halfToFloatF16c(const uint16_t* in, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}

// The group scale goes onto the unpacked weights, so every input keeps running
// vector sums over the whole row and is reduced once at the end; the bias
// terms are a short dot product with the group sums of the input. One input
// (decoding) gets four independent sums to hide the multiply-add latency.
__attribute__((target("avx512f,avx512bw,avx2,fma"))) void affine4RowDotPermutedAvx512(
    const uint32_t* words, Groups sb, int groupSize, int64_t cols, const float* xperm, const float* xsum,
    int64_t T, float* out, int64_t ldo) {
  constexpr int kMaxT = 8;
  const int64_t groups = cols / groupSize;
  const __m128i low = _mm_set1_epi8(0x0f);
  if (T == 1) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int64_t g = 0;
    for (; g < groups; ++g) {
      const __m512 s = _mm512_set1_ps(sb.scale(g));
      const int64_t base = g * groupSize;
      for (int64_t j = 0; j < groupSize; j += 64) {
        const float* xp = xperm + base + j;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + ((base + j) >> 3)));
        const __m512 q0 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(v, low))), s);
        const __m512 q1 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(v, 4), low))), s);
        a0 = _mm512_fmadd_ps(q0, _mm512_loadu_ps(xp), a0);
        a1 = _mm512_fmadd_ps(q1, _mm512_loadu_ps(xp + 16), a1);
        if (j + 32 < groupSize) {
          const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + ((base + j + 32) >> 3)));
          const __m512 q2 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(w, low))), s);
          const __m512 q3 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(w, 4), low))), s);
          a2 = _mm512_fmadd_ps(q2, _mm512_loadu_ps(xp + 32), a2);
          a3 = _mm512_fmadd_ps(q3, _mm512_loadu_ps(xp + 48), a3);
        }
      }
    }
    float b = 0;
    for (g = 0; g < groups; ++g) b += sb.bias(g) * xsum[g];
    out[0] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3))) + b;
    return;
  }
  for (int64_t t0 = 0; t0 < T; t0 += kMaxT) {
    const int64_t nt = std::min<int64_t>(kMaxT, T - t0);
    __m512 acc0[kMaxT], acc1[kMaxT];
    for (int t = 0; t < kMaxT; ++t) acc0[t] = acc1[t] = _mm512_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
      const __m512 s = _mm512_set1_ps(sb.scale(g));
      const int64_t base = g * groupSize;
      for (int64_t j = 0; j < groupSize; j += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + ((base + j) >> 3)));
        const __m512 q0 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(v, low))), s);
        const __m512 q1 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(v, 4), low))), s);
        for (int64_t t = 0; t < nt; ++t) {
          const float* xp = xperm + (t0 + t) * cols + base + j;
          acc0[t] = _mm512_fmadd_ps(q0, _mm512_loadu_ps(xp), acc0[t]);
          acc1[t] = _mm512_fmadd_ps(q1, _mm512_loadu_ps(xp + 16), acc1[t]);
        }
      }
    }
    for (int64_t t = 0; t < nt; ++t) {
      float b = 0;
      for (int64_t g = 0; g < groups; ++g) b += sb.bias(g) * xsum[(t0 + t) * groups + g];
      out[(t0 + t) * ldo] = _mm512_reduce_add_ps(_mm512_add_ps(acc0[t], acc1[t])) + b;
    }
  }
}

AVX2 void expInPlaceAvx2(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, exp8(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) x[i] = std::exp(x[i]);
}

namespace {
// v / (1 + e^-v), the one form every silu here takes, so that all give the same values.
AVX2 inline __m256 silu8(__m256 v) { return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), exp8(_mm256_sub_ps(_mm256_setzero_ps(), v)))); }
}  // namespace

AVX2 void siluAvx2(float* x, int64_t n) {
  // The rest as eight too, so that a value comes out the same wherever a range that holds it ends.
  float rest[8] = {};
  for (int64_t i = 0; i < n; i += 8) {
    float* p = x + i;
    if (i + 8 > n) {
      std::copy(x + i, x + n, rest);
      p = rest;
    }
    const __m256 v = _mm256_loadu_ps(p);
    _mm256_storeu_ps(p, silu8(v));
    if (p == rest) std::copy(rest, rest + (n - i), x + i);
  }
}

namespace {
// One staged vector with its bias (null: none) and silu; `masked` reads only the lanes of m.
AVX2 inline __m256 finished(__m256 v, const float* bias, bool silu, bool masked, __m256i m) {
  if (bias) v = _mm256_add_ps(v, masked ? _mm256_maskload_ps(bias, m) : _mm256_loadu_ps(bias));
  if (silu) v = silu8(v);
  return v;
}
}  // namespace

AVX2 void finishRowsAvx2(const float* from, int64_t ldf, int64_t T, int64_t rn, const float* bias, bool silu, float* y, int64_t ldy) {
  const int64_t whole = rn / 8 * 8;
  const __m256i rest = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rn - whole)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (int64_t t = 0; t < T; ++t) {
    const float* f = from + t * ldf;
    float* o = y + t * ldy;
    for (int64_t r = 0; r < whole; r += 8) _mm256_storeu_ps(o + r, finished(_mm256_loadu_ps(f + r), bias ? bias + r : nullptr, silu, false, rest));
    if (whole < rn)
      _mm256_maskstore_ps(o + whole, rest, finished(_mm256_maskload_ps(f + whole, rest), bias ? bias + whole : nullptr, silu, true, rest));
  }
}

AVX2 void sigmoidAvx2(float* x, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(zero, _mm256_loadu_ps(x + i)));
    _mm256_storeu_ps(x + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

AVX2 void gluRowAvx2(const float* a, const float* gate, int64_t n, float* out) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(zero, _mm256_loadu_ps(gate + i)));
    _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(a + i), _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) out[i] = a[i] / (1.0f + std::exp(-gate[i]));
}

AVX2 void layerNormRowAvx2(const float* r, int64_t n, const float* weight, const float* bias, float eps, float* o) {
  // Lane sums in float over at most a few hundred values each, the lanes added in double.
  __m256 s0 = _mm256_setzero_ps(), s1 = s0;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_add_ps(s0, _mm256_loadu_ps(r + i));
    s1 = _mm256_add_ps(s1, _mm256_loadu_ps(r + i + 8));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
  double sum = 0;
  for (float v : lanes) sum += v;
  for (; i < n; ++i) sum += r[i];
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  const __m256 mv = _mm256_set1_ps(mean);
  s0 = s1 = _mm256_setzero_ps();
  for (i = 0; i + 16 <= n; i += 16) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(r + i), mv), d1 = _mm256_sub_ps(_mm256_loadu_ps(r + i + 8), mv);
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
  }
  _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
  double var = 0;
  for (float v : lanes) var += v;
  for (; i < n; ++i) var += static_cast<double>(r[i] - mean) * (r[i] - mean);
  const float inv = static_cast<float>(1.0 / std::sqrt(var / static_cast<double>(n) + eps));
  const __m256 iv = _mm256_set1_ps(inv);
  for (i = 0; i + 8 <= n; i += 8) {
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(r + i), mv), iv);
    if (weight) v = _mm256_mul_ps(v, _mm256_loadu_ps(weight + i));
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(o + i, v);
  }
  for (; i < n; ++i) {
    float v = (r[i] - mean) * inv;
    if (weight) v *= weight[i];
    if (bias) v += bias[i];
    o[i] = v;
  }
}

AVX2 void attendRowAvx2(const float* q, const float* k, int64_t ldk, const float* v, int64_t ldv, int64_t Tk, int64_t hd, float scale,
                        const float* mask, float* scores, float* out) {
  // The rows of one head are a short run each, a whole row of heads apart:
  // too scattered for the processor to fetch ahead by itself.
  auto fetch = [&](const float* row) {
    for (int64_t e = 0; e < hd; e += 16) _mm_prefetch(reinterpret_cast<const char*>(row + e), _MM_HINT_T0);
  };
  for (int64_t j = 0; j < Tk; ++j) {
    if (j + kRowsAhead < Tk) fetch(k + (j + kRowsAhead) * ldk);
    scores[j] = dotAvx2(q, k + j * ldk, hd) * scale + (mask ? mask[j] : 0.0f);
  }
  for (int64_t j = 0; j < std::min(Tk, kRowsAhead); ++j) fetch(v + j * ldv);
  softmaxRowAvx2(scores, Tk);
  // Four keys a pass over the output: the values of a decoding step come from
  // memory, the output row stays in the first-level cache.
  const int64_t whole = hd / 8 * 8;
  std::fill(out, out + hd, 0.0f);
  int64_t j = 0;
  for (; j + 4 <= Tk; j += 4) {
    const __m256 p0 = _mm256_set1_ps(scores[j]), p1 = _mm256_set1_ps(scores[j + 1]), p2 = _mm256_set1_ps(scores[j + 2]),
                 p3 = _mm256_set1_ps(scores[j + 3]);
    const float *v0 = v + j * ldv, *v1 = v0 + ldv, *v2 = v1 + ldv, *v3 = v2 + ldv;
    for (int64_t a = j + kRowsAhead; a < std::min(Tk, j + kRowsAhead + 4); ++a) fetch(v + a * ldv);
    for (int64_t e = 0; e < whole; e += 8) {
      __m256 o = _mm256_loadu_ps(out + e);
      o = _mm256_fmadd_ps(p0, _mm256_loadu_ps(v0 + e), o);
      o = _mm256_fmadd_ps(p1, _mm256_loadu_ps(v1 + e), o);
      o = _mm256_fmadd_ps(p2, _mm256_loadu_ps(v2 + e), o);
      o = _mm256_fmadd_ps(p3, _mm256_loadu_ps(v3 + e), o);
      _mm256_storeu_ps(out + e, o);
    }
    for (int64_t e = whole; e < hd; ++e) out[e] += scores[j] * v0[e] + scores[j + 1] * v1[e] + scores[j + 2] * v2[e] + scores[j + 3] * v3[e];
  }
  for (; j < Tk; ++j) {
    const __m256 p = _mm256_set1_ps(scores[j]);
    const float* vj = v + j * ldv;
    for (int64_t e = 0; e < whole; e += 8) _mm256_storeu_ps(out + e, _mm256_fmadd_ps(p, _mm256_loadu_ps(vj + e), _mm256_loadu_ps(out + e)));
    for (int64_t e = whole; e < hd; ++e) out[e] += scores[j] * vj[e];
  }
}

AVX2 void softmaxRowAvx2(float* p, int64_t n) {
  if (n <= 0) return;
  float m = -std::numeric_limits<float>::infinity();
  int64_t i = 0;
  if (n >= 8) {
    __m256 mv = _mm256_loadu_ps(p);
    for (i = 8; i + 8 <= n; i += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(p + i));
    m = hmax(mv);
  }
  for (; i < n; ++i) m = std::max(m, p[i]);
  const __m256 mv = _mm256_set1_ps(m);
  __m256 sv = _mm256_setzero_ps();
  i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(p + i), mv));
    _mm256_storeu_ps(p + i, e);
    sv = _mm256_add_ps(sv, e);
  }
  float s = hsum(sv);
  for (; i < n; ++i) { p[i] = std::exp(p[i] - m); s += p[i]; }
  const float inv = 1.0f / s;
  const __m256 iv = _mm256_set1_ps(inv);
  i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(p + i, _mm256_mul_ps(_mm256_loadu_ps(p + i), iv));
  for (; i < n; ++i) p[i] *= inv;
}

namespace {
// V vectors of output channels from c0 on, for one output position.
template <int V>
AVX2 void convChannelsAvx2(const float* x, int64_t H, int64_t W, int64_t Cin, const float* wt, const float* bias, int64_t Cout,
                           int64_t kH, int64_t kW, int64_t iy0, int64_t ix0, int64_t c0, float* o) {
  __m256 acc[V];
  for (int j = 0; j < V; ++j) acc[j] = bias ? _mm256_loadu_ps(bias + c0 + 8 * j) : _mm256_setzero_ps();
  for (int64_t ky = 0; ky < kH; ++ky) {
    const int64_t iy = iy0 + ky;
    if (iy < 0 || iy >= H) continue;
    for (int64_t kx = 0; kx < kW; ++kx) {
      const int64_t ix = ix0 + kx;
      if (ix < 0 || ix >= W) continue;
      const float* in = x + (iy * W + ix) * Cin;
      const float* wr = wt + (ky * kW + kx) * Cin * Cout + c0;
      for (int64_t ci = 0; ci < Cin; ++ci) {
        const __m256 v = _mm256_broadcast_ss(in + ci);
        for (int j = 0; j < V; ++j) acc[j] = _mm256_fmadd_ps(v, _mm256_loadu_ps(wr + ci * Cout + 8 * j), acc[j]);
      }
    }
  }
  for (int j = 0; j < V; ++j) _mm256_storeu_ps(o + c0 + 8 * j, acc[j]);
}
}  // namespace

AVX2 void convPositionsAvx2(const float* x, int64_t H, int64_t W, int64_t Cin, const float* wt, const float* bias, int64_t Cout, int64_t kH,
                            int64_t kW, int64_t sH, int64_t sW, int64_t pH, int64_t pW, int64_t Wo, int64_t begin, int64_t end, float* y) {
  for (int64_t pos = begin; pos < end; ++pos) {
    const int64_t oy = pos / Wo, ox = pos % Wo;
    float* o = y + pos * Cout;
    int64_t c0 = 0;
    for (; c0 + 64 <= Cout; c0 += 64) convChannelsAvx2<8>(x, H, W, Cin, wt, bias, Cout, kH, kW, oy * sH - pH, ox * sW - pW, c0, o);
    for (; c0 < Cout; c0 += 8) convChannelsAvx2<1>(x, H, W, Cin, wt, bias, Cout, kH, kW, oy * sH - pH, ox * sW - pW, c0, o);
  }
}

}  // namespace tensor::kernels::detail
