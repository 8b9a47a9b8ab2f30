#include "Whisper/WhisperProducts.h"

// GCC 12 warns inside its own AVX-512 headers about the undefined source of unmasked intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "Tensor/Kernels.h"
#include "Tensor/KernelsAvx2Lanes.h"
#include "Tensor/ThreadPool.h"

namespace whisper {

namespace kernels = tensor::kernels;
namespace detail = tensor::kernels::detail;

namespace {

using detail::amxUsable;
using detail::configureTiles;
using detail::floatToBf16Row;
using detail::halfToBf16;
using detail::tileBlock;

constexpr int64_t kRowInputs = 8;  // up to this many frames the rows are streamed once (kernels::linear)
// One thread's converted piece of weights stays in its second-level cache
// (512 KB of bf16), so that a piece takes whole rows even of the widest
// products: column ranges added each range's sums into y's rows again, and
// the product of 5120 columns ran a fifth slower than the others.
constexpr int64_t kPieceElements = 256 * 1024;
constexpr int64_t kMaxColumnChunk = 5120;
constexpr int64_t kPackColumns = 256;

// The calling thread's room for what one step of the encoder lays out: the
// frames' bf16 pairs for its products, the queries, keys and values for its attention.
// Kept from call to call (every word is written before it is read), and one
// room for both, as the steps never overlap: two rooms of their own kept
// the attention's 8 MB beside the products' 15 MB from then on.
uint16_t* stepRoom(size_t halves) {
  static thread_local detail::LineAligned room;
  return room.reserve(halves);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,f16c,avx2,fma")))
// Few frames (decoding): each float16 row read once, widened in registers, against every frame.
BF16 void halfRowsTimesFrames(const uint16_t* weights, int64_t cols, int64_t r0, int64_t r1, const float* x, int64_t T,
                              const float* bias, float* y, int64_t ldy) {
  for (int64_t r = r0; r < r1; ++r) {
    const uint16_t* w = weights + r * cols;
    if (T == 1) {
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      int64_t i = 0;
      for (; i + 64 <= cols; i += 64) {
        a0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i))), _mm512_loadu_ps(x + i), a0);
        a1 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 16))), _mm512_loadu_ps(x + i + 16), a1);
        a2 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 32))), _mm512_loadu_ps(x + i + 32), a2);
        a3 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 48))), _mm512_loadu_ps(x + i + 48), a3);
      }
      for (; i + 16 <= cols; i += 16)
        a0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i))), _mm512_loadu_ps(x + i), a0);
      float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
      for (; i < cols; ++i) s += tensor::halfToFloat(w[i]) * x[i];
      y[r] = s + (bias ? bias[r] : 0.0f);
      continue;
    }
    __m512 acc[kRowInputs];
    for (int64_t t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= cols; i += 16) {
      const __m512 wf = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
      for (int64_t t = 0; t < T; ++t) acc[t] = _mm512_fmadd_ps(wf, _mm512_loadu_ps(x + t * cols + i), acc[t]);
    }
    for (int64_t t = 0; t < T; ++t) {
      float s = _mm512_reduce_add_ps(acc[t]);
      for (int64_t k = i; k < cols; ++k) s += tensor::halfToFloat(w[k]) * x[t * cols + k];
      y[t * ldy + r] = s + (bias ? bias[r] : 0.0f);
    }
  }
}
#define AVX2F16C __attribute__((target("avx2,fma,f16c")))
// The same on AVX2 with F16C: R rows at a time share each frame's load, and
// every row's sum against every frame has registers of its own (two for one
// frame, so that eight chains of multiply-adds are in flight), added up in
// the same order whatever rows a row goes with: a product alone and several
// together split their rows over the threads apart.
AVX2F16C inline __m256 halfEight(const uint16_t* w) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))); }
// Eight columns from i on of R rows (their widened values wf) into their sums a against every frame.
template <int R, int T, int A>
AVX2F16C inline void halfStep(__m256 (&acc)[R][T][A], const __m256 (&wf)[R], const float* x, int64_t cols, int64_t i, int a) {
  for (int t = 0; t < T; ++t) {
    const __m256 xv = _mm256_loadu_ps(x + t * cols + i);
    for (int r = 0; r < R; ++r) acc[r][t][a] = _mm256_fmadd_ps(wf[r], xv, acc[r][t][a]);
  }
}
template <int R, int T>
AVX2F16C inline void halfRowsAvx2(const uint16_t* w, int64_t cols, const float* x, const float* bias, float* y, int64_t ldy) {
  constexpr int A = T == 1 ? 2 : 1;
  const int64_t rowBytes = cols * 2;
  __m256 acc[R][T][A];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t)
      for (int a = 0; a < A; ++a) acc[r][t][a] = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= cols; i += 32) {
    for (int r = 0; r < R; ++r) detail::fetchRowsAhead(w + r * cols + i, rowBytes);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      __m256 wf[R];
      for (int r = 0; r < R; ++r) wf[r] = halfEight(w + r * cols + i + 8 * c);
      halfStep<R, T, A>(acc, wf, x, cols, i + 8 * c, c % A);
    }
  }
  for (int c = 0; i + 8 <= cols; i += 8, ++c) {
    __m256 wf[R];
    for (int r = 0; r < R; ++r) wf[r] = halfEight(w + r * cols + i);
    halfStep<R, T, A>(acc, wf, x, cols, i, c % A);
  }
  if (i < cols) {
    // The last few columns as a vector with zeros past the row's end.
    const int n = static_cast<int>(cols - i);
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 wf[R];
    for (int r = 0; r < R; ++r) {
      uint16_t rest[8] = {};
      std::memcpy(rest, w + r * cols + i, sizeof(uint16_t) * static_cast<size_t>(n));
      wf[r] = halfEight(rest);
    }
    for (int t = 0; t < T; ++t) {
      const __m256 xv = _mm256_maskload_ps(x + t * cols + i, lanes);
      for (int r = 0; r < R; ++r) acc[r][t][0] = _mm256_fmadd_ps(wf[r], xv, acc[r][t][0]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t) {
      const __m256 sum = A == 2 ? _mm256_add_ps(acc[r][t][0], acc[r][t][A - 1]) : acc[r][t][0];
      y[t * ldy + r] = detail::hsum(sum) + (bias ? bias[r] : 0.0f);
    }
}
// Rows per call: eight sums in registers at most, beside the rows' and a frame's.
template <int T>
AVX2F16C void halfRowsAvx2(const uint16_t* weights, int64_t cols, int64_t r0, int64_t r1, const float* x, const float* bias, float* y,
                           int64_t ldy) {
  constexpr int R = T <= 2 ? 4 : T <= 4 ? 2 : 1;
  int64_t r = r0;
  for (; r + R <= r1; r += R) halfRowsAvx2<R, T>(weights + r * cols, cols, x, bias ? bias + r : nullptr, y + r, ldy);
  for (; r < r1; ++r) halfRowsAvx2<1, T>(weights + r * cols, cols, x, bias ? bias + r : nullptr, y + r, ldy);
}
void halfRowsTimesFramesAvx2(const uint16_t* weights, int64_t cols, int64_t r0, int64_t r1, const float* x, int64_t T, const float* bias,
                             float* y, int64_t ldy) {
  using Rows = void (*)(const uint16_t*, int64_t, int64_t, int64_t, const float*, const float*, float*, int64_t);
  static constexpr Rows byFrames[kRowInputs] = {halfRowsAvx2<1>, halfRowsAvx2<2>, halfRowsAvx2<3>, halfRowsAvx2<4>,
                                                halfRowsAvx2<5>, halfRowsAvx2<6>, halfRowsAvx2<7>, halfRowsAvx2<8>};
  byFrames[T - 1](weights, cols, r0, r1, x, bias, y, ldy);
}
#define AVX512F16 __attribute__((target("avx512f,avx2,fma,f16c")))
// e^x for x <= 0 (down to where it is zero in floats): 2^(x log2 e) split into
// a power of two and a degree-6 polynomial of the fraction.
AVX512F16 inline __m512 expNegative(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
  const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_mul_ps(_mm512_sub_ps(t, n), _mm512_set1_ps(0.69314718055994531f));
  __m512 p = _mm512_set1_ps(1.0f / 720);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 120));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 24));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f / 6));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// e^(s - max s) of a row of scores, as bf16 with zeros from T to Tp; returns
// the reciprocal of their sum, by which the attended row is scaled afterwards.
BF16 float softmaxWeights(const float* s, int64_t T, int64_t Tp, uint16_t* out) {
  int64_t i = 0;
  __m512 top = _mm512_set1_ps(-INFINITY);
  for (; i + 16 <= T; i += 16) top = _mm512_max_ps(top, _mm512_loadu_ps(s + i));
  float m = _mm512_reduce_max_ps(top);
  for (; i < T; ++i) m = std::max(m, s[i]);
  const __m512 mv = _mm512_set1_ps(m);
  __m512 sum = _mm512_setzero_ps();
  for (i = 0; i + 16 <= T; i += 16) {
    const __m512 e = expNegative(_mm512_sub_ps(_mm512_loadu_ps(s + i), mv));
    sum = _mm512_add_ps(sum, e);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(e)));
  }
  float total = _mm512_reduce_add_ps(sum);
  for (; i < T; ++i) {
    const float e = std::exp(s[i] - m);
    total += e;
    out[i] = tensor::floatToBf16(e);
  }
  std::fill(out + T, out + Tp, uint16_t{0});
  return 1.0f / total;
}

// 0.5 x (1 + erf(x / sqrt 2)), erf by Abramowitz and Stegun 7.1.26 (1.5e-7 in exact arithmetic).
BF16 inline __m512 gelu16(__m512 v) {
  const __m512 z = _mm512_abs_ps(_mm512_mul_ps(v, _mm512_set1_ps(0.70710678118654752f)));
  const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(z, _mm512_set1_ps(0.3275911f), _mm512_set1_ps(1.0f)));
  __m512 poly = _mm512_set1_ps(1.061405429f);
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-1.453152027f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(1.421413741f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-0.284496736f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(0.254829592f));
  poly = _mm512_mul_ps(poly, t);
  const __m512 e = expNegative(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), z), z));
  __m512 erf = _mm512_fnmadd_ps(poly, e, _mm512_set1_ps(1.0f));
  erf = _mm512_mask_sub_ps(erf, _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ), _mm512_setzero_ps(), erf);
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), v), _mm512_add_ps(_mm512_set1_ps(1.0f), erf));
}

BF16 void geluRow(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, gelu16(_mm512_loadu_ps(x + i)));
  kernels::gelu(x + i, n - i);
}

bool geluFast() {
  static const bool has = detail::cpuHasAvx512Bf16();
  return has && kernels::path() == kernels::Path::Fast;
}

// Attention in bf16 pairs with f32 sums and softmax, 32 queries of one head
// at a time, each query a row of the products' panels: its scores against
// every key come out along the keys (every head's keys laid out once as the
// frames of a product), and are turned into weights while still in
// registers, taken from the query's largest score among the first 32 keys
// (all scores first only where a later one would overflow them). Rounded to
// bf16 they are already the pairs of keys the second product takes from the
// panel, against each key pair's values laid side by side; the attended rows
// come out along the dimensions, as they are stored. In place of two f32
// products a head and a score matrix of T x T floats that went through
// memory three times; and of 32 queries' scores down the keys, stored and
// read back twice for the softmax (a quarter of the attention's time).
bool attendsInPairs(int64_t T, int64_t hd) {
  static const bool has = detail::cpuHasAvx512Bf16();
  return has && T > kRowInputs && hd % 2 == 0 && kernels::path() == kernels::Path::Fast;
}

// 2^t by a power of two and a degree-3 polynomial of the fraction (within
// 7.5e-5 of it): the weights keep 8 bits once rounded to bf16, and the
// degree-6 e^x the activation needs cost the softmax twice the instructions.
// Far below zero the power of two is a subnormal or zero. The fraction is
// AVX-512 DQ's one instruction: every processor with AVX-512 BF16 has it.
#define BF16DQ __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,f16c,avx2,fma")))
BF16DQ inline __m512 exp2Weights(__m512 t, __mmask16 live = 0xffff) {
  const __m512 f = _mm512_reduce_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m512 p = _mm512_set1_ps(0.0780245227f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.226067155f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.695833541f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.999925219f));
  return _mm512_maskz_scalef_ps(live, p, t);  // lanes of no key are zeros
}

BF16DQ void attentionExp16(const float* x, int64_t n, float* y) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, exp2Weights(_mm512_mul_ps(_mm512_loadu_ps(x + i), _mm512_set1_ps(1.44269504088896341f))));
  const __mmask16 rest = static_cast<__mmask16>((1u << (n - i)) - 1);
  _mm512_mask_storeu_ps(y + i, rest, exp2Weights(_mm512_mul_ps(_mm512_maskz_loadu_ps(rest, x + i), _mm512_set1_ps(1.44269504088896341f))));
}

constexpr int64_t kQueries = detail::kGemmFrames;  // a block's queries, each a panel row

// Where one head's values lie: per 32 dimensions (the last padded with
// zeros), the key pairs' words (value of key 2p in the low half) for 32 dimensions.
struct ValuePairs {
  int64_t pairs, strips;
  uint32_t* at(uint32_t* values, int64_t head, int64_t strip) const {
    return values + ((head * strips + strip) * pairs) * detail::kGemmFrames;
  }
};

// The queries [32 s, 32 s + 32) of every head, times c, as bf16 rows of
// their head's (a row of frames apart each, read block by block they waited
// on memory for a twentieth of the time; read here, row after row, they
// stream); the keys of the same frames, each head's as packFramesBf16 lays
// out a strip of frames of its columns, beside its other strips (one head's
// keys in one run: a strip of all heads, 80 KB apart from the next, put a
// head's strips in a quarter of the second-level cache's sets, and the score
// tiles waited on their keys); and the values of key pairs [16 s, 16 s + 16).
BF16 void layPairs(const float* q, const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, float c, int64_t s,
                   int64_t strips, const ValuePairs& vp, uint16_t* queries, uint32_t* keys, uint32_t* values) {
  constexpr int64_t F = detail::kGemmFrames;
  const __m512 cv = _mm512_set1_ps(c);
  for (int64_t t = s * F; t < std::min(T, (s + 1) * F); ++t)
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t d = 0; d < hd; d += 16) {
        const __mmask16 m = static_cast<__mmask16>(d + 16 <= hd ? 0xffff : (1u << (hd - d)) - 1);
        const __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, q + t * ld + h * hd + d), cv);
        _mm256_mask_storeu_epi16(queries + (h * T + t) * hd + d, m, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(x)));
      }
  for (int64_t h = 0; h < heads; ++h)
    detail::packFramesBf16(k + s * F * ld + h * hd, ld, T - s * F, hd, 0, 0, hd / 2, keys + (h * strips + s) * (hd / 2) * F);
  // cvtne2ps gives the first key's sixteen values, then the second's: word 2i takes the first's i-th, word 2i + 1 the second's.
  alignas(64) static constexpr uint16_t kInterleave[32] = {0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23,
                                                          8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i order = _mm512_load_si512(kInterleave);
  for (int64_t p = s * F / 2; p < std::min(vp.pairs, (s + 1) * F / 2); ++p) {
    const float* first = v + 2 * p * ld;
    const float* second = 2 * p + 1 < T ? first + ld : nullptr;
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t d0 = 0; d0 < vp.strips * F; d0 += 16) {
        const __mmask16 m = static_cast<__mmask16>(d0 + 16 <= hd ? 0xffff : d0 >= hd ? 0 : (1u << (hd - d0)) - 1);
        const __m512 a = _mm512_maskz_loadu_ps(m, first + h * hd + d0);
        const __m512 b = second ? _mm512_maskz_loadu_ps(m, second + h * hd + d0) : _mm512_setzero_ps();
        const __m512i words = _mm512_permutexvar_epi16(order, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(b, a)));
        _mm512_storeu_si512(vp.at(values, h, d0 / F) + p * F + d0 % F, words);
      }
  }
}

// A thread's room for one block of queries, each part on a cache line of its
// own: a vector's room on the heap's 16 bytes split every load of a score
// row over two lines.
struct QueryRoom {
  float* scores;      // [kQueries][keyStrips * 32]
  float* tops;        // [kQueries][16], each query's largest score in each lane
  uint16_t* weights;  // [kQueries][keyStrips * 32]
  float* sums;        // [kQueries][32]
  float* rowSums;     // [kQueries][16], each query's weights summed lane by lane
  float* reference;   // [kQueries], the exponent each query's weights are taken from
  float* inverse;     // [kQueries]

  explicit QueryRoom(int64_t width) {
    static thread_local detail::LineAligned room;
    auto halves = [](int64_t n) { return (n + 31) / 32 * 32; };
    const int64_t parts[] = {halves(2 * kQueries * width), halves(2 * kQueries * 16), halves(kQueries * width),
                             halves(2 * kQueries * detail::kGemmFrames), halves(2 * kQueries * 16), halves(2 * kQueries), halves(2 * kQueries)};
    int64_t total = 0;
    for (int64_t n : parts) total += n;
    uint16_t* at = room.reserve(static_cast<size_t>(total));
    scores = reinterpret_cast<float*>(at), at += parts[0];
    tops = reinterpret_cast<float*>(at), at += parts[1];
    weights = at, at += parts[2];
    sums = reinterpret_cast<float*>(at), at += parts[3];
    rowSums = reinterpret_cast<float*>(at), at += parts[4];
    reference = reinterpret_cast<float*>(at), at += parts[5];
    inverse = reinterpret_cast<float*>(at);
  }
};

// M queries' bf16 rows (hd wide) against one strip of 32 keys, each query's
// sums started from minus its `reference` (none: from zero): keys 0-15 in
// a0, 16-31 in a1. Whisper's heads (64 wide) known when compiled: every
// query's pairs then lie at one base's fixed offsets.
template <int M, int64_t HD>
BF16DQ __attribute__((always_inline)) inline void stripScores(const uint16_t* query, int64_t hd, const uint32_t* keys, const float* reference,
                                                               __m512 (&a0)[M], __m512 (&a1)[M]) {
  const int64_t width = HD ? HD : hd;
#pragma GCC unroll 12
  for (int i = 0; i < M; ++i) a0[i] = a1[i] = reference ? _mm512_set1_ps(-reference[i]) : _mm512_setzero_ps();
  for (int64_t p = 0; p < width / 2; ++p) {
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(keys + p * detail::kGemmFrames);
    const __m512bh b1 = (__m512bh)_mm512_loadu_si512(keys + p * detail::kGemmFrames + 16);
#pragma GCC unroll 12
    for (int i = 0; i < M; ++i) {
      uint32_t pair;
      std::memcpy(&pair, query + i * width + 2 * p, sizeof pair);
      const __m512bh v = (__m512bh)_mm512_set1_epi32(static_cast<int>(pair));
      a0[i] = _mm512_dpbf16_ps(a0[i], v, b0);
      a1[i] = _mm512_dpbf16_ps(a1[i], v, b1);
    }
  }
}

// The strip's scores into each query's own row of `scores` (row stride lds),
// and its largest so far into `tops` (lanes of keys the masks leave out
// untouched). Stored as the products' tiles store theirs, a query's row lay
// a strip's 4 KB apart from one strip to the next, and the softmax, reading
// along it, took a fifth of the time.
template <int M, int64_t HD>
BF16DQ void scoreTile(const uint16_t* query, int64_t hd, const uint32_t* keys, __mmask16 m0, __mmask16 m1, float* scores, int64_t lds,
                      float* tops) {
  __m512 a0[M], a1[M];
  stripScores<M, HD>(query, hd, keys, nullptr, a0, a1);
#pragma GCC unroll 12
  for (int i = 0; i < M; ++i) {
    _mm512_storeu_ps(scores + i * lds, a0[i]);
    _mm512_storeu_ps(scores + i * lds + 16, a1[i]);
    const __m512 top = _mm512_loadu_ps(tops + i * 16);
    _mm512_storeu_ps(tops + i * 16, _mm512_mask_max_ps(_mm512_mask_max_ps(top, m0, top, a0[i]), m1, top, a1[i]));
  }
}

// The strip's weights 2^(score - reference) straight from the sums, into
// each query's row of `w` (row stride ldw), added lane by lane to its
// `rowSums`. The scores are never stored: written and read back, they went
// through the second-level cache.
template <int M, int64_t HD>
BF16DQ void weightTile(const uint16_t* query, int64_t hd, const uint32_t* keys, __mmask16 m0, __mmask16 m1, const float* reference,
                       uint16_t* w, int64_t ldw, float* rowSums) {
  __m512 a0[M], a1[M];
  stripScores<M, HD>(query, hd, keys, reference, a0, a1);
#pragma GCC unroll 12
  for (int i = 0; i < M; ++i) {
    const __m512 e0 = exp2Weights(a0[i], m0), e1 = exp2Weights(a1[i], m1);
    _mm512_storeu_ps(rowSums + i * 16, _mm512_add_ps(_mm512_loadu_ps(rowSums + i * 16), _mm512_add_ps(e0, e1)));
    _mm512_storeu_si512(w + i * ldw, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(e1, e0)));
  }
}

using ScoreTile = void (*)(const uint16_t*, int64_t, const uint32_t*, __mmask16, __mmask16, float*, int64_t, float*);
using WeightTile = void (*)(const uint16_t*, int64_t, const uint32_t*, __mmask16, __mmask16, const float*, uint16_t*, int64_t, float*);
constexpr int kScoreRows = 12;  // 24 sums cover the products' latency, as in the products' own tiles
template <int64_t HD>
constexpr ScoreTile kScoreTiles[kScoreRows] = {scoreTile<1, HD>, scoreTile<2, HD>,  scoreTile<3, HD>,  scoreTile<4, HD>,
                                               scoreTile<5, HD>, scoreTile<6, HD>,  scoreTile<7, HD>,  scoreTile<8, HD>,
                                               scoreTile<9, HD>, scoreTile<10, HD>, scoreTile<11, HD>, scoreTile<12, HD>};
template <int64_t HD>
constexpr WeightTile kWeightTiles[kScoreRows] = {weightTile<1, HD>, weightTile<2, HD>,  weightTile<3, HD>,  weightTile<4, HD>,
                                                 weightTile<5, HD>, weightTile<6, HD>,  weightTile<7, HD>,  weightTile<8, HD>,
                                                 weightTile<9, HD>, weightTile<10, HD>, weightTile<11, HD>, weightTile<12, HD>};

// Weights of the keys after the first strip (taken from its largest score)
// whose sum is above this could overflow the sums: sums below it, of any
// values, still fit.
constexpr float kLargestSum = 0x1p64f;

// A query's scores [0, to) of its row (`width` in all) as weights 2^(score -
// top), into w and added lane by lane to sum; the last strip of keys takes
// only the keys the masks give.
BF16DQ void rowWeights(const float* row, int64_t to, int64_t width, __m512 top, __mmask16 last0, __mmask16 last1, uint16_t* w, __m512& sum) {
  constexpr int64_t F = detail::kGemmFrames;
  __m512 sum1 = _mm512_setzero_ps();
  for (int64_t j = 0; j < to; j += F) {
    const bool last = j + F == width;
    const __m512 e0 = exp2Weights(_mm512_sub_ps(_mm512_loadu_ps(row + j), top), last ? last0 : 0xffff);
    const __m512 e1 = exp2Weights(_mm512_sub_ps(_mm512_loadu_ps(row + j + 16), top), last ? last1 : 0xffff);
    sum = _mm512_add_ps(sum, e0);
    sum1 = _mm512_add_ps(sum1, e1);
    _mm512_storeu_si512(w + j, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(e1, e0)));
  }
  sum = _mm512_add_ps(sum, sum1);
}

// One head's queries [q0, q0 + 32) (query at the head's rows as layPairs
// lays them, out at its columns, its keys strip after strip, its values as vp gives them).
BF16DQ void attendQueries(const uint16_t* query, const uint32_t* keys, const uint32_t* values, const ValuePairs& vp, int64_t ld,
                        int64_t T, int64_t q0, int64_t hd, QueryRoom& r, float* out) {
  constexpr int64_t F = detail::kGemmFrames;
  const int64_t nq = std::min(kQueries, T - q0), strips = (T + F - 1) / F, width = strips * F;
  query += q0 * hd;
  // This block's rows of out, a row of frames apart each, into the
  // second-level cache while its products run: unasked, their stores waited
  // on memory at the end of every block.
  for (int64_t i = q0; i < q0 + nq; ++i)
    for (int64_t d = 0; d < hd; d += 16) _mm_prefetch(reinterpret_cast<const char*>(out + i * ld + d), _MM_HINT_T1);
  // The last strip's keys past T are none.
  const int64_t live = T - (strips - 1) * F;
  const __mmask16 last0 = static_cast<__mmask16>(live >= 16 ? 0xffff : (1u << live) - 1);
  const __mmask16 last1 = static_cast<__mmask16>(live >= 32 ? 0xffff : live > 16 ? (1u << (live - 16)) - 1 : 0);
  auto masks = [&](int64_t s, __mmask16 (&m)[2]) {
    m[0] = s + 1 == strips ? last0 : 0xffff;
    m[1] = s + 1 == strips ? last1 : 0xffff;
  };
  const ScoreTile* scoreTiles = hd == 64 ? kScoreTiles<64> : kScoreTiles<0>;
  const WeightTile* weightTiles = hd == 64 ? kWeightTiles<64> : kWeightTiles<0>;
  // Every score of the first `upTo` strips and each query's largest, then their weights from it.
  auto scoresThenWeights = [&](int64_t upTo) BF16DQ {
    std::fill(r.tops, r.tops + kQueries * 16, -INFINITY);
    for (int64_t s = 0; s < upTo; ++s) {
      __mmask16 m[2];
      masks(s, m);
      for (int64_t i = 0; i < nq; i += kScoreRows)
        scoreTiles[std::min<int64_t>(kScoreRows, nq - i) - 1](query + i * hd, hd, keys + s * (hd / 2) * F, m[0], m[1], r.scores + i * width + s * F,
                                                              width, r.tops + i * 16);
    }
    for (int64_t i = 0; i < nq; ++i) {
      r.reference[i] = _mm512_reduce_max_ps(_mm512_loadu_ps(r.tops + i * 16));
      __m512 sum = _mm512_setzero_ps();
      rowWeights(r.scores + i * width, upTo * F, width, _mm512_set1_ps(r.reference[i]), last0, last1, r.weights + i * width, sum);
      _mm512_storeu_ps(r.rowSums + i * 16, sum);
    }
  };
  // The weights from each query's largest score in the first strip, the
  // others' straight from their sums; where a later key's score is so much
  // larger that the weights could overflow, every score first, then their
  // weights from the largest.
  scoresThenWeights(1);
  for (int64_t s = 1; s < strips; ++s) {
    __mmask16 m[2];
    masks(s, m);
    for (int64_t i = 0; i < nq; i += kScoreRows)
      weightTiles[std::min<int64_t>(kScoreRows, nq - i) - 1](query + i * hd, hd, keys + s * (hd / 2) * F, m[0], m[1], r.reference + i,
                                                             r.weights + i * width + s * F, width, r.rowSums + i * 16);
  }
  // Not (sum <= largest): an overflowed sum is infinite, never a NaN, but says the same.
  bool over = false;
  for (int64_t i = 0; i < nq; ++i) over |= !(_mm512_reduce_add_ps(_mm512_loadu_ps(r.rowSums + i * 16)) <= kLargestSum);
  if (over) scoresThenWeights(strips);
  for (int64_t i = 0; i < nq; ++i) r.inverse[i] = 1.0f / _mm512_reduce_add_ps(_mm512_loadu_ps(r.rowSums + i * 16));
  float* o = r.sums;
  for (int64_t d = 0; d < vp.strips; ++d) {
    detail::panelTimesStripBf16(r.weights, width, nq, vp.pairs, values + d * vp.pairs * F, o);
    const int64_t n = std::min(F, hd - d * F);
    const __mmask16 m0 = static_cast<__mmask16>(n >= 16 ? 0xffff : (1u << n) - 1);
    const __mmask16 m1 = static_cast<__mmask16>(n >= 32 ? 0xffff : n > 16 ? (1u << (n - 16)) - 1 : 0);
    for (int64_t i = 0; i < nq; ++i) {
      const __m512 inv = _mm512_set1_ps(r.inverse[i]);
      float* y = out + (q0 + i) * ld + d * F;
      _mm512_mask_storeu_ps(y, m0, _mm512_mul_ps(_mm512_loadu_ps(o + i * F), inv));
      _mm512_mask_storeu_ps(y + 16, m1, _mm512_mul_ps(_mm512_loadu_ps(o + i * F + 16), inv));
    }
  }
}

BF16 void attentionPairs(const float* q, const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, float scale,
                         float* out) {
  constexpr int64_t F = detail::kGemmFrames;
  auto& pool = tensor::ThreadPool::shared();
  const int64_t strips = (T + F - 1) / F, blocks = (T + kQueries - 1) / kQueries;
  const ValuePairs vp{(T + 1) / 2, (hd + F - 1) / F};
  const size_t keyWords = static_cast<size_t>(heads * strips * (hd / 2) * F), valueWords = static_cast<size_t>(heads * vp.strips * vp.pairs * F);
  const size_t queryWords = static_cast<size_t>((heads * T * hd + 31) / 32 * 16);  // whole cache lines
  uint32_t* const keys = reinterpret_cast<uint32_t*>(stepRoom(2 * (keyWords + valueWords + queryWords)));
  uint32_t* const values = keys + keyWords;
  uint16_t* const queries = reinterpret_cast<uint16_t*>(values + valueWords);
  // A piece a strip or a block: pieces of several left a thread that shares
  // its core with another program finishing its last alone.
  const int everyOne = static_cast<int>(std::min<int64_t>(heads * blocks, 1 << 12));
  // e^(scale q.k) as 2^(q'.k) with q' = q scale log2 e: the scores come out
  // as the exponents, and the weights' sums start from minus the reference.
  const float c = scale * 1.44269504088896341f;
  pool.parallelFor(
      strips, 1, [&](int64_t b, int64_t e) {
        for (int64_t s = b; s < e; ++s) layPairs(q, k, v, ld, T, heads, hd, c, s, strips, vp, queries, keys, values);
      },
      everyOne);
  pool.parallelFor(heads * blocks, 1, [&](int64_t b, int64_t e) {
    QueryRoom room(strips * F);
    for (int64_t task = b; task < e; ++task) {
      const int64_t h = task / blocks, q0 = (task % blocks) * kQueries;
      attendQueries(queries + h * T * hd, keys + h * strips * (hd / 2) * F, vp.at(values, h, 0), vp, ld, T, q0, hd, room, out + h * hd);
    }
  }, everyOne);
}
#else
void attentionExp16(const float* x, int64_t n, float* y) {
  for (int64_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}
bool attendsInPairs(int64_t, int64_t) { return false; }
void attentionPairs(const float*, const float*, const float*, int64_t, int64_t, int64_t, int64_t, float, float*) {}
bool geluFast() { return false; }
void geluRow(float* x, int64_t n) { kernels::gelu(x, n); }
#endif

// ---------------------------------------------------------------- AMX tiles
//
// On processors with AMX the products of float16 or packed weights and the
// attention run on the tile unit, in the tensor kernels' tile blocks.

#if defined(__x86_64__) && defined(__GNUC__)

bool tilesFit(const tensor::QuantWeight& W, int64_t T) {
  const bool weights = W.quant ? detail::affineFastPath(W) : W.weight.dtype() == tensor::DType::F16;
  return weights && T > kRowInputs && W.rows % 32 == 0 && W.cols % 32 == 0 && kernels::path() == kernels::Path::Fast && amxUsable();
}

// One head's keys as 32-key panels over hd dims, and its values as 32-dim panels over all keys (padded with zeros).
BF16 void packHead(const float* k, const float* v, int64_t ld, int64_t T, int64_t Tp, int64_t hd, uint16_t* keys, uint16_t* values) {
  for (int64_t j = 0; j < Tp; ++j) {
    uint16_t* panel = keys + (j / 32) * 32 * hd + ((j % 32) / 16) * (hd / 2) * 32;
    for (int64_t p = 0; p < hd / 2; ++p)
      for (int64_t s = 0; s < 2; ++s) panel[p * 32 + (j % 16) * 2 + s] = j < T ? tensor::floatToBf16(k[j * ld + 2 * p + s]) : 0;
  }
  for (int64_t d = 0; d < hd; ++d) {
    uint16_t* panel = values + (d / 32) * 32 * Tp + ((d % 32) / 16) * (Tp / 2) * 32;
    for (int64_t p = 0; p < Tp / 2; ++p)
      for (int64_t s = 0; s < 2; ++s) {
        const int64_t key = 2 * p + s;
        panel[p * 32 + (d % 16) * 2 + s] = key < T ? tensor::floatToBf16(v[key * ld + d]) : 0;
      }
  }
}

// Which form streams float16 rows against few frames: the AVX-512 one on the
// fast path of processors with AVX-512 BF16, the AVX2 one on every other path
// but the reference where the processor has F16C, and none without it
// (kernels::linear then widens each row into a buffer first).
enum class RowsForm { None, Avx2, Avx512 };
RowsForm rowsForm(const tensor::QuantWeight& W, int64_t T) {
  const kernels::Path path = kernels::path();
  if (W.quantized() || W.weight.dtype() != tensor::DType::F16 || T > kRowInputs || path == kernels::Path::Reference) return RowsForm::None;
  static const bool bf16 = detail::cpuHasAvx512Bf16(), f16c = kernels::cpuHasAvx2Fma() && __builtin_cpu_supports("f16c");
  if (bf16 && path == kernels::Path::Fast) return RowsForm::Avx512;
  return f16c ? RowsForm::Avx2 : RowsForm::None;
}

bool streamsHalves(const tensor::QuantWeight& W, int64_t T) { return rowsForm(W, T) != RowsForm::None; }

void halfRowsOf(const Product& p, int64_t b, int64_t e, const float* x, int64_t T) {
  const auto rows = rowsForm(*p.W, T) == RowsForm::Avx512 ? halfRowsTimesFrames : halfRowsTimesFramesAvx2;
  rows(p.W->weight.data<uint16_t>(), p.W->cols, b, e, x, T, p.bias, p.y, p.W->rows);
}
void linearRows(const float* x, int64_t T, const tensor::QuantWeight& W, const float* bias, float* y) {
  const Product p{&W, bias, y};
  tensor::ThreadPool::shared().parallelFor(W.rows, 32, [&](int64_t b, int64_t e) { halfRowsOf(p, b, e, x, T); });
}
bool attendsOnTiles(int64_t T, int64_t hd) { return T > kRowInputs && hd % 32 == 0 && kernels::path() == kernels::Path::Fast && amxUsable(); }

void attentionTiles(const float* q, const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, float scale,
                    float* out) {
  auto& pool = tensor::ThreadPool::shared();
  const int64_t Tp = (T + 31) / 32 * 32, tiles = Tp / 32;
  const size_t perHead = static_cast<size_t>(Tp * hd);
  // Every tile the products load starts on a cache line (Tp and so each head's share are multiples of 32).
  detail::LineAligned qRoom, kRoom, vRoom;
  uint16_t *const qb = qRoom.reserve(perHead * heads), *const kb = kRoom.reserve(perHead * heads), *const vb = vRoom.reserve(perHead * heads);
  pool.parallelFor(heads, 1, [&](int64_t b, int64_t e) {
    for (int64_t h = b; h < e; ++h) {
      uint16_t* qh = qb + h * perHead;
      std::vector<float> row(static_cast<size_t>(hd));
      for (int64_t t = 0; t < Tp; ++t) {
        for (int64_t c = 0; c < hd; ++c) row[static_cast<size_t>(c)] = t < T ? q[t * ld + h * hd + c] * scale : 0.0f;
        floatToBf16Row(row.data(), hd, qh + t * hd);
      }
      packHead(k + h * hd, v + h * hd, ld, T, Tp, hd, kb + h * perHead, vb + h * perHead);
    }
  });
  pool.parallelFor(heads * tiles, 1, [&](int64_t b, int64_t e) {
    configureTiles();
    thread_local std::vector<float> scores;
    thread_local detail::LineAligned weightRoom;
    scores.resize(static_cast<size_t>(32 * Tp));
    uint16_t* const weights = weightRoom.reserve(static_cast<size_t>(32 * Tp));
    for (int64_t task = b; task < e; ++task) {
      const int64_t h = task / tiles, q0 = (task % tiles) * 32, rows = std::min<int64_t>(32, T - q0);
      const uint16_t* keys = kb + h * perHead;
      const uint16_t* values = vb + h * perHead;
      for (int64_t j = 0; j < tiles; ++j) tileBlock(qb + h * perHead + q0 * hd, hd, keys + j * 32 * hd, 0, 32, scores.data(), Tp, j * 32);
      float inverse[32];
      for (int64_t r = 0; r < rows; ++r) inverse[r] = softmaxWeights(scores.data() + r * Tp, T, Tp, weights + r * Tp);
      std::fill(weights + rows * Tp, weights + 32 * Tp, uint16_t{0});
      float* o = out + q0 * ld + h * hd;
      for (int64_t d = 0; d < hd; d += 32) tileBlock(weights, Tp, values + d * Tp, 0, rows, o, ld, d);
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < hd; ++c) o[r * ld + c] *= inverse[r];
    }
  });
}
// A converted piece of weights against every frame, a few strips at a time:
// between them a share of the next piece's rows (`nextRows` of `nextBytes`,
// `ldn` bytes apart) is asked for into the second-level cache, spread over
// the whole product so that the requests never queue up at once and the
// conversion finds the rows there. Where `bias` is given (the last column
// range), it is added to each few strips' sums while they are in the cache,
// instead of in a pass over y of its own, and so is the activation with
// `gelu` (not with `accumulate`, which adds the sums to y).
BF16 void multiplyPiece(const uint16_t* panel, int64_t kn, int64_t sn, const uint32_t* packed, int64_t cols, int64_t k0, int64_t T,
                        float* y, int64_t ldy, const float* bias, bool gelu, bool accumulate, const void* next, int64_t ldn,
                        int64_t nextRows, int64_t nextBytes) {
  constexpr int64_t F = detail::kGemmFrames, kStripsAStep = 4;
  const int64_t strips = (T + F - 1) / F, steps = (strips + kStripsAStep - 1) / kStripsAStep;
  const int64_t linesARow = (nextBytes + 63) / 64, lines = nextRows * linesARow;
  const auto* ahead = static_cast<const char*>(next);
  const __mmask16 lastLanes = static_cast<__mmask16>(sn % 16 ? (1u << (sn % 16)) - 1 : 0xffff);
  for (int64_t step = 0; step < steps; ++step) {
    for (int64_t l = step * lines / steps; l < (step + 1) * lines / steps; ++l)
      __builtin_prefetch(ahead + (l / linesARow) * ldn + (l % linesARow) * 64, 0, 2);
    const int64_t t0 = step * kStripsAStep * F, t1 = std::min(T, t0 + kStripsAStep * F);
    detail::panelTimesFramesBf16(panel, kn, sn, kn, packed + t0 / F * (cols / 2) * F, cols, k0, t1 - t0, y + t0 * ldy, ldy, accumulate);
    if (!bias && !gelu) continue;
    for (int64_t t = t0; t < t1; ++t)
      for (int64_t r = 0; r < sn; r += 16) {
        const __mmask16 m = r + 16 <= sn ? static_cast<__mmask16>(0xffff) : lastLanes;
        float* yr = y + t * ldy + r;
        __m512 v = _mm512_maskz_loadu_ps(m, yr);
        if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, bias + r));
        if (gelu) v = gelu16(v);
        _mm512_mask_storeu_ps(yr, m, v);
      }
  }
}
#else
bool attendsOnTiles(int64_t, int64_t) { return false; }
void attentionTiles(const float*, const float*, const float*, int64_t, int64_t, int64_t, int64_t, float, float*) {}
bool streamsHalves(const tensor::QuantWeight&, int64_t) { return false; }
void linearRows(const float*, int64_t, const tensor::QuantWeight&, const float*, float*) {}
void halfRowsOf(const Product&, int64_t, int64_t, const float*, int64_t) {}
void multiplyPiece(const uint16_t*, int64_t, int64_t, const uint32_t*, int64_t, int64_t, int64_t, float*, int64_t, const float*, bool,
                   bool, const void*, int64_t, int64_t, int64_t) {}
bool tilesFit(const tensor::QuantWeight&, int64_t) { return false; }
#endif

// ---------------------------------------------------------------- decoding over frames
//
// One head's keys [j0, j1) (j0 on a block, j1 on one or at the end) against
// one query: into `partial` the scores' largest value m, the sum of
// e^(s - m) and the values' sum weighted by e^(s - m), hd wide.

constexpr int64_t kFrameBlock = FrameKeys::kBlock;

void framesPartialScalar(const float* q, const uint16_t* keys, const uint16_t* values, int64_t hd, int64_t j0, int64_t j1, float scale,
                         float* scores, float* partial) {
  float m = -INFINITY;
  for (int64_t j = j0; j < j1; ++j) {
    const uint16_t* block = keys + (j / kFrameBlock) * kFrameBlock * hd + j % kFrameBlock;
    float s = 0;
    for (int64_t d = 0; d < hd; ++d) s += q[d] * tensor::halfToFloat(block[d * kFrameBlock]);
    scores[j - j0] = s * scale;
    m = std::max(m, scores[j - j0]);
  }
  float sum = 0;
  float* o = partial + 2;
  std::fill(o, o + hd, 0.0f);
  for (int64_t j = j0; j < j1; ++j) {
    const float p = std::exp(scores[j - j0] - m);
    sum += p;
    for (int64_t d = 0; d < hd; ++d) o[d] += p * tensor::halfToFloat(values[j * hd + d]);
  }
  partial[0] = m;
  partial[1] = sum;
}

#if defined(__x86_64__) && defined(__GNUC__)
AVX2F16C void framesPartialAvx2(const float* q, const uint16_t* keys, const uint16_t* values, int64_t hd, int64_t j0, int64_t j1, float scale,
                                float* scores, float* partial) {
  const int64_t n = j1 - j0;
  for (int64_t j = j0; j < j1; j += kFrameBlock) {
    const uint16_t* block = keys + (j / kFrameBlock) * kFrameBlock * hd;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
    int64_t d = 0;
    for (; d + 2 <= hd; d += 2) {
      const __m256 q0 = _mm256_broadcast_ss(q + d), q1 = _mm256_broadcast_ss(q + d + 1);
      const uint16_t* at = block + d * kFrameBlock;
      a0 = _mm256_fmadd_ps(q0, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))), a0);
      a1 = _mm256_fmadd_ps(q0, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8))), a1);
      b0 = _mm256_fmadd_ps(q1, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16))), b0);
      b1 = _mm256_fmadd_ps(q1, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 24))), b1);
    }
    for (; d < hd; ++d) {
      const __m256 q0 = _mm256_broadcast_ss(q + d);
      const uint16_t* at = block + d * kFrameBlock;
      a0 = _mm256_fmadd_ps(q0, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))), a0);
      a1 = _mm256_fmadd_ps(q0, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8))), a1);
    }
    const __m256 s0 = _mm256_mul_ps(_mm256_add_ps(a0, b0), _mm256_set1_ps(scale));
    const __m256 s1 = _mm256_mul_ps(_mm256_add_ps(a1, b1), _mm256_set1_ps(scale));
    _mm256_storeu_ps(scores + (j - j0), s0);
    _mm256_storeu_ps(scores + (j - j0) + 8, s1);
  }
  // The last block's keys past j1 are padding: left out of the maximum and the sums.
  float m = -INFINITY;
  for (int64_t i = 0; i < n; ++i) m = std::max(m, scores[i]);
  for (int64_t i = 0; i < n; ++i) scores[i] -= m;
  kernels::detail::expInPlaceAvx2(scores, n);
  float sum = 0;
  float* o = partial + 2;
  std::fill(o, o + hd, 0.0f);
  for (int64_t j = j0; j < j1; ++j) {
    const float p = scores[j - j0];
    sum += p;
    const __m256 pv = _mm256_set1_ps(p);
    const uint16_t* row = values + j * hd;
    int64_t d = 0;
    for (; d + 8 <= hd; d += 8)
      _mm256_storeu_ps(o + d, _mm256_fmadd_ps(pv, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + d))), _mm256_loadu_ps(o + d)));
    for (; d < hd; ++d) o[d] += p * tensor::halfToFloat(row[d]);
  }
  partial[0] = m;
  partial[1] = sum;
}

// A block's 16 keys' dimension d times the query's, into their sums.
AVX512F16 inline __m512 keyDimension(const float* q, const uint16_t* block, int64_t d, __m512 acc) {
  return _mm512_fmadd_ps(_mm512_set1_ps(q[d]), _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + d * kFrameBlock))), acc);
}

// The same with the output row in registers (hd = 16 C).
template <int C>
AVX512F16 void framesPartialAvx512(const float* q, const uint16_t* keys, const uint16_t* values, int64_t hd, int64_t j0, int64_t j1,
                                   float scale, float* scores, float* partial) {
  const int64_t n = j1 - j0;
  __m512 top = _mm512_set1_ps(-INFINITY);
  for (int64_t j = j0; j < j1; j += kFrameBlock) {
    // The values are left to the processor's own fetching, one stream after
    // the keys': asked for block by block beside the keys, towards the
    // second-level cache, they made the cross-attention 7-13 % slower
    // (alternated calls in one process, AMD Zen 4).
    const uint16_t* block = keys + (j / kFrameBlock) * kFrameBlock * hd;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
#pragma GCC unroll 8
    for (int64_t d = 0; d < 16 * C; d += 4) {
      a0 = keyDimension(q, block, d, a0);
      a1 = keyDimension(q, block, d + 1, a1);
      a2 = keyDimension(q, block, d + 2, a2);
      a3 = keyDimension(q, block, d + 3, a3);
    }
    const __m512 s = _mm512_mul_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)), _mm512_set1_ps(scale));
    const __mmask16 live = static_cast<__mmask16>(j1 - j >= kFrameBlock ? 0xffff : (1u << (j1 - j)) - 1);
    top = _mm512_mask_max_ps(top, live, top, s);
    _mm512_storeu_ps(scores + (j - j0), s);
  }
  const float m = _mm512_reduce_max_ps(top);
  const __m512 mv = _mm512_set1_ps(m);
  __m512 total = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 live = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
    const __m512 e = _mm512_maskz_mov_ps(live, expNegative(_mm512_sub_ps(_mm512_loadu_ps(scores + i), mv)));
    total = _mm512_add_ps(total, e);
    _mm512_storeu_ps(scores + i, e);
  }
  __m512 o[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) o[c] = _mm512_setzero_ps();
  for (int64_t j = j0; j < j1; ++j) {
    const __m512 p = _mm512_set1_ps(scores[j - j0]);
    const uint16_t* row = values + j * hd;
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      o[c] = _mm512_fmadd_ps(p, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 16 * c))), o[c]);
  }
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) _mm512_storeu_ps(partial + 2 + 16 * c, o[c]);
  partial[0] = m;
  partial[1] = _mm512_reduce_add_ps(total);
}

using FramesPartial = void (*)(const float*, const uint16_t*, const uint16_t*, int64_t, int64_t, int64_t, float, float*, float*);

// Which form of the float16 frame kernels the path and the processor take.
enum class HalfForm { Scalar, Avx2, Avx512 };
HalfForm halfForm() {
  const kernels::Path path = kernels::path();
  if (path == kernels::Path::Reference) return HalfForm::Scalar;
  static const bool f16c = kernels::cpuHasAvx2Fma() && __builtin_cpu_supports("f16c");
  const bool avx2Only = path == kernels::Path::Avx2 || path == kernels::Path::Avx2Vnni;
  if (f16c && !avx2Only && kernels::cpuHasAvx512()) return HalfForm::Avx512;
  return f16c ? HalfForm::Avx2 : HalfForm::Scalar;
}

FramesPartial framesPartial(int64_t hd) {
  const HalfForm form = halfForm();
  if (form == HalfForm::Avx512) {
    static constexpr FramesPartial byWidth[8] = {framesPartialAvx512<1>, framesPartialAvx512<2>, framesPartialAvx512<3>, framesPartialAvx512<4>,
                                                 framesPartialAvx512<5>, framesPartialAvx512<6>, framesPartialAvx512<7>, framesPartialAvx512<8>};
    if (hd % 16 == 0 && hd <= 128) return byWidth[hd / 16 - 1];
  }
  return form == HalfForm::Scalar ? framesPartialScalar : framesPartialAvx2;
}
#else
using FramesPartial = void (*)(const float*, const uint16_t*, const uint16_t*, int64_t, int64_t, int64_t, float, float*, float*);
FramesPartial framesPartial(int64_t) { return framesPartialScalar; }
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define AVX2FMA __attribute__((target("avx2,fma")))
// As gelu16 eight lanes at a time, for processors without AVX-512 BF16: the
// same erf, with the kernels' own e^x.
AVX2FMA inline __m256 gelu8(__m256 v) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 z = _mm256_andnot_ps(sign, _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f)));
  const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(z, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
  __m256 poly = _mm256_set1_ps(1.061405429f);
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-1.453152027f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(1.421413741f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-0.284496736f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(0.254829592f));
  poly = _mm256_mul_ps(poly, t);
  const __m256 e = detail::exp8(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), z), z));
  // erf of |v|, its sign then that of v.
  const __m256 erf = _mm256_xor_ps(_mm256_fnmadd_ps(poly, e, _mm256_set1_ps(1.0f)), _mm256_and_ps(v, sign));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.0f), erf));
}

AVX2FMA void geluRowAvx2(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu8(_mm256_loadu_ps(x + i)));
  kernels::gelu(x + i, n - i);
}

bool geluAvx2() {
  static const bool has = kernels::cpuHasAvx2Fma();
  return has && kernels::path() != kernels::Path::Reference;
}

// Attention in f32 on AVX2, 32 queries of one head at a time, as the many-frame
// products take them: the queries (scaled) are the frames of a product whose
// rows are the head's keys, and its sums, key by key with the 32 queries
// along each, are as they come the frames of a product whose rows are the
// head's values turned dimension by dimension; the softmax in between runs
// down the keys, eight queries a vector, and each query's output is divided
// by its weights' sum at the end. A piece's scores (T x 32) stay in the core's
// own cache, where the score matrix of a whole head (9 MB at 1500 frames) went
// through memory three times, and 20 heads as whole pieces left some of 8
// threads idle a third of the time.
bool attendsInFloats(int64_t T) { return T > kRowInputs && kernels::cpuHasAvx2Fma() && kernels::path() != kernels::Path::Reference; }

// Each of the 32 lanes of scores [T][32] turned into e^(s - its largest); the lanes' sums' reciprocals into inverse.
AVX2FMA void weightsDownTheKeys(float* scores, int64_t T, float* inverse) {
  constexpr int64_t F = detail::kGemmFrames;
  __m256 top[4];
  for (int i = 0; i < 4; ++i) top[i] = _mm256_set1_ps(-INFINITY);
  for (int64_t j = 0; j < T; ++j)
    for (int i = 0; i < 4; ++i) top[i] = _mm256_max_ps(top[i], _mm256_loadu_ps(scores + j * F + 8 * i));
  for (int64_t j = 0; j < T; ++j)
    for (int i = 0; i < 4; ++i) _mm256_storeu_ps(scores + j * F + 8 * i, _mm256_sub_ps(_mm256_loadu_ps(scores + j * F + 8 * i), top[i]));
  kernels::detail::expInPlaceAvx2(scores, T * F);
  __m256 sum[4];
  for (int i = 0; i < 4; ++i) sum[i] = _mm256_setzero_ps();
  for (int64_t j = 0; j < T; ++j)
    for (int i = 0; i < 4; ++i) sum[i] = _mm256_add_ps(sum[i], _mm256_loadu_ps(scores + j * F + 8 * i));
  for (int i = 0; i < 4; ++i) _mm256_storeu_ps(inverse + 8 * i, _mm256_div_ps(_mm256_set1_ps(1.0f), sum[i]));
}

AVX2FMA void attentionFloats(const float* q, const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, float scale,
                             float* out) {
  constexpr int64_t F = detail::kGemmFrames;
  auto& pool = tensor::ThreadPool::shared();
  const int64_t strips = (T + F - 1) / F;
  // [heads][hd][T]: each head's values dimension by dimension.
  thread_local std::vector<float, tensor::UnzeroedKeptAllocator<float>> turnedRoom;
  turnedRoom.resize(static_cast<size_t>(heads * hd * T));
  float* const turned = turnedRoom.data();
  pool.parallelFor(heads * strips, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t h = i / strips, j0 = (i % strips) * F, j1 = std::min(T, j0 + F);
      for (int64_t d = 0; d < hd; ++d)
        for (int64_t j = j0; j < j1; ++j) turned[(h * hd + d) * T + j] = v[j * ld + h * hd + d];
    }
  });
  pool.parallelFor(heads * strips, 1, [&](int64_t b, int64_t e) {
    thread_local std::vector<float> queries, scores;
    queries.resize(static_cast<size_t>(hd * F));
    scores.resize(static_cast<size_t>(T * F));
    alignas(32) float inverse[F];
    for (int64_t i = b; i < e; ++i) {
      const int64_t h = i / strips, s = i % strips, t0 = s * F, n = std::min(F, T - t0);
      for (int64_t d = 0; d < hd; ++d)
        for (int64_t t = 0; t < F; ++t) queries[static_cast<size_t>(d * F + t)] = t < n ? q[(t0 + t) * ld + h * hd + d] * scale : 0.0f;
      detail::panelTimesStripSumsAvx2(k + h * hd, ld, T, hd, queries.data(), n, scores.data());
      weightsDownTheKeys(scores.data(), T, inverse);
      float* o = out + t0 * ld + h * hd;
      detail::panelTimesStripsAvx2(turned + h * hd * T, T, hd, T, scores.data(), T, 0, 0, 1, n, o, ld, false);
      for (int64_t t = 0; t < n; ++t)
        for (int64_t d = 0; d < hd; ++d) o[t * ld + d] *= inverse[t];
    }
  }, static_cast<int>(std::min<int64_t>(heads * strips, 1 << 12)));
}
#else
bool geluAvx2() { return false; }
void geluRowAvx2(float* x, int64_t n) { kernels::gelu(x, n); }
bool attendsInFloats(int64_t) { return false; }
void attentionFloats(const float*, const float*, const float*, int64_t, int64_t, int64_t, int64_t, float, float*) {}
#endif

// One head's block of n <= 16 frames (k and v at its first frame's row) into
// the block's keys [hd][16] and its 16 frames' values [16][hd], the frames
// past n as zeros.
using PackFrames = void (*)(const float*, const float*, int64_t, int64_t, int64_t, uint16_t*, uint16_t*);

void packFramesScalar(const float* k, const float* v, int64_t ld, int64_t n, int64_t hd, uint16_t* keys, uint16_t* values) {
  for (int64_t j = 0; j < kFrameBlock; ++j)
    for (int64_t d = 0; d < hd; ++d) {
      keys[d * kFrameBlock + j] = j < n ? tensor::floatToHalf(k[j * ld + d]) : 0;
      values[j * hd + d] = j < n ? tensor::floatToHalf(v[j * ld + d]) : 0;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// A key dimension's 16 frames are 16 rows apart: gathered, so that each
// block's column goes out as one store (the scalar pass, a value at a time,
// was a third of the decoder's start).
AVX512F16 void packFramesAvx512(const float* k, const float* v, int64_t ld, int64_t n, int64_t hd, uint16_t* keys, uint16_t* values) {
  const __mmask16 live = static_cast<__mmask16>(n >= kFrameBlock ? 0xffff : (1u << n) - 1);
  const __m512i rows = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(static_cast<int>(ld)));
  for (int64_t d = 0; d < hd; ++d) {
    const __m512 column = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, rows, k + d, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + d * kFrameBlock), _mm512_cvtps_ph(column, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (int64_t j = 0; j < kFrameBlock; ++j) {
    uint16_t* row = values + j * hd;
    int64_t d = 0;
    for (; d + 16 <= hd; d += 16) {
      const __m512 f = j < n ? _mm512_loadu_ps(v + j * ld + d) : _mm512_setzero_ps();
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + d), _mm512_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    for (; d < hd; ++d) row[d] = j < n ? tensor::floatToHalf(v[j * ld + d]) : 0;
  }
}

AVX2F16C void packFramesAvx2(const float* k, const float* v, int64_t ld, int64_t n, int64_t hd, uint16_t* keys, uint16_t* values) {
  const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), ldv = _mm256_set1_epi32(static_cast<int>(ld));
  const __m256i first = _mm256_mullo_epi32(step, ldv), second = _mm256_mullo_epi32(_mm256_add_epi32(step, _mm256_set1_epi32(8)), ldv);
  // Lanes of frames past n gather nothing and keep the zeros they start with.
  const __m256i count = _mm256_set1_epi32(static_cast<int>(n));
  const __m256 live0 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(count, step));
  const __m256 live1 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(count, _mm256_add_epi32(step, _mm256_set1_epi32(8))));
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  for (int64_t d = 0; d < hd; ++d) {
    const __m256 a = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), k + d, first, live0, 4);
    const __m256 b = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), k + d, second, live1, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + d * kFrameBlock), _mm256_cvtps_ph(a, kRound));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + d * kFrameBlock + 8), _mm256_cvtps_ph(b, kRound));
  }
  for (int64_t j = 0; j < kFrameBlock; ++j) {
    uint16_t* row = values + j * hd;
    int64_t d = 0;
    for (; d + 8 <= hd; d += 8) {
      const __m256 f = j < n ? _mm256_loadu_ps(v + j * ld + d) : _mm256_setzero_ps();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + d), _mm256_cvtps_ph(f, kRound));
    }
    for (; d < hd; ++d) row[d] = j < n ? tensor::floatToHalf(v[j * ld + d]) : 0;
  }
}

PackFrames packFrames() {
  const HalfForm form = halfForm();
  return form == HalfForm::Avx512 ? packFramesAvx512 : form == HalfForm::Avx2 ? packFramesAvx2 : packFramesScalar;
}
#else
PackFrames packFrames() { return packFramesScalar; }
#endif

}  // namespace

void packFrameKeys(const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, FrameKeys& out) {
  out.frames = T;
  out.heads = heads;
  out.hd = hd;
  const int64_t padded = out.padded(), blocks = padded / kFrameBlock;
  // Sized without zeroing: every word, padding included, is written below, by the threads.
  out.keys.resize(static_cast<size_t>(heads * padded * hd));
  out.values.resize(static_cast<size_t>(heads * padded * hd));
  const PackFrames pack = packFrames();
  tensor::ThreadPool::shared().parallelFor(heads * blocks, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t h = i / blocks, j0 = (i % blocks) * kFrameBlock, n = std::min(kFrameBlock, T - j0);
      pack(k + j0 * ld + h * hd, v + j0 * ld + h * hd, ld, n, hd, out.keys.data() + (h * blocks + j0 / kFrameBlock) * kFrameBlock * hd,
           out.values.data() + (h * padded + j0) * hd);
    }
  });
}

void attendFrames(const float* q, const FrameKeys& kv, float scale, float* out) {
  const int64_t heads = kv.heads, hd = kv.hd, padded = kv.padded();
  if (kv.frames <= 0) return std::fill(out, out + heads * hd, 0.0f);
  auto& pool = tensor::ThreadPool::shared();
  // Every head's frames in a few pieces, so that each thread gets several:
  // 20 heads whole were three for some of 8 threads and two for the others.
  const int64_t wanted = (4 * pool.threads() + heads - 1) / heads;
  const int64_t span = std::max<int64_t>(4 * kFrameBlock, (padded / std::max<int64_t>(1, wanted) + kFrameBlock - 1) / kFrameBlock * kFrameBlock);
  const int64_t pieces = (kv.frames + span - 1) / span, stride = 2 + hd;
  thread_local std::vector<float> partialRoom;
  partialRoom.resize(static_cast<size_t>(heads * pieces * stride));
  float* const partials = partialRoom.data();
  const FramesPartial partial = framesPartial(hd);
  pool.parallelFor(heads * pieces, 1, [&](int64_t b, int64_t e) {
    thread_local std::vector<float> scores;
    scores.resize(static_cast<size_t>(span));
    for (int64_t i = b; i < e; ++i) {
      const int64_t h = i / pieces, j0 = (i % pieces) * span, j1 = std::min(kv.frames, j0 + span);
      partial(q + h * hd, kv.keys.data() + h * padded * hd, kv.values.data() + h * padded * hd, hd, j0, j1, scale, scores.data(),
              partials + i * stride);
    }
  });
  for (int64_t h = 0; h < heads; ++h) {
    const float* first = partials + h * pieces * stride;
    float m = -INFINITY;
    for (int64_t p = 0; p < pieces; ++p) m = std::max(m, first[p * stride]);
    float sum = 0;
    float* o = out + h * hd;
    std::fill(o, o + hd, 0.0f);
    for (int64_t p = 0; p < pieces; ++p) {
      const float* piece = first + p * stride;
      const float w = std::exp(piece[0] - m);
      sum += w * piece[1];
      for (int64_t d = 0; d < hd; ++d) o[d] += w * piece[2 + d];
    }
    for (int64_t d = 0; d < hd; ++d) o[d] /= sum;
  }
}

void gelu(float* x, int64_t n) {
  constexpr int64_t kPiece = 4096;
  auto piece = [&](float* p, int64_t m) { geluFast() ? geluRow(p, m) : geluAvx2() ? geluRowAvx2(p, m) : kernels::gelu(p, m); };
  if (n < 4 * kPiece) return piece(x, n);
  tensor::ThreadPool::shared().parallelFor((n + kPiece - 1) / kPiece, 1, [&](int64_t b, int64_t e) {
    piece(x + b * kPiece, std::min(n, e * kPiece) - b * kPiece);
  });
}

void selfAttention(const float* q, const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, float* out) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  if (attendsOnTiles(T, hd)) return attentionTiles(q, k, v, ld, T, heads, hd, scale, out);
  if (attendsInPairs(T, hd)) return attentionPairs(q, k, v, ld, T, heads, hd, scale, out);
  if (attendsInFloats(T)) return attentionFloats(q, k, v, ld, T, heads, hd, scale, out);
  kernels::attention(q, ld, k, ld, v, ld, T, T, heads, hd, scale, nullptr, out, ld);
}

void attentionExp(const float* x, int64_t n, float* y) {
  static const bool has = detail::cpuHasAvx512Bf16();
  if (has) return attentionExp16(x, n, y);
  for (int64_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

bool halvesThroughBf16(const tensor::QuantWeight& W, int64_t T) {
  static const bool has = detail::cpuHasAvx512Bf16();
  return has && kernels::path() == kernels::Path::Fast && !W.quantized() && W.weight.dtype() == tensor::DType::F16 && T > kRowInputs &&
         W.cols % 2 == 0;
}

namespace {
// Packed affine weights that kernels::linear would multiply in bf16 pairs
// (dequantised, rounded to bf16) go through the same pieces as float16 ones,
// dequantised a piece at a time in place of converted.
bool packedThroughBf16(const tensor::QuantWeight& W, int64_t T) {
  return W.quantized() && detail::affineFastPath(W) && W.quant->groupSize % 32 == 0 && kernels::roundsToBf16(W, T) &&
         !kernels::roundsToInt8Blocks(W, T);
}
}  // namespace

namespace {

// One product's weights as they are read and converted, in panels of `sub`
// rows and column ranges of `kc`.
struct Pieces {
  const Product* p;
  bool packedWeights;
  int64_t kc, sub;
  const char* bytes;
  int bits;
  int64_t rowBytes, groupSize, groups;
  detail::Groups allGroups;

  // Rows [row, row + sn), columns [k0, k0 + kn) of the weights as bf16 rows kn apart.
  void convert(int64_t row, int64_t sn, int64_t k0, int64_t kn, uint16_t* out) const {
    const int64_t cols = p->W->cols;
    if (!packedWeights) {
      const auto* halves = reinterpret_cast<const uint16_t*>(bytes);
      for (int64_t r = 0; r < sn; ++r) {
        // The rows a few on: where no product before asked for them, they come from memory.
        if (r + detail::kRowsAhead < sn)
          for (int64_t i = 0; i < kn; i += 32) __builtin_prefetch(halves + (row + r + detail::kRowsAhead) * cols + k0 + i, 0, 3);
        halfToBf16(halves + (row + r) * cols + k0, kn, out + r * kn);
      }
      return;
    }
    detail::affineDequantRowsBf16(reinterpret_cast<const uint32_t*>(bytes + row * rowBytes) + k0 * bits / 32, rowBytes / 4,
                                  allGroups + (row * groups + k0 / groupSize), groups, bits, static_cast<int>(groupSize), kn, sn, out, 0);
  }
};

Pieces piecesOf(const Product& p, int64_t T) {
  const tensor::QuantWeight& W = *p.W;
  Pieces s{};
  s.p = &p;
  s.packedWeights = packedThroughBf16(W, T);
  const int64_t cols = W.cols;
  // Column ranges of whole groups for packed weights.
  const int64_t unit = s.packedWeights ? std::max<int64_t>(32, W.quant->groupSize) : 32;
  s.kc = cols;
  if (cols > kMaxColumnChunk) {
    const int64_t chunks = (cols + kMaxColumnChunk - 1) / kMaxColumnChunk;
    s.kc = ((cols + chunks - 1) / chunks + unit - 1) / unit * unit;
  }
  // Panels in whole tiles of twelve rows: a panel of 42 ended in a tile of
  // six, whose frame loads serve half as many rows.
  s.sub = std::max<int64_t>(12, (kPieceElements / s.kc) / 12 * 12);
  s.bytes = static_cast<const char*>(W.weight.raw());
  s.bits = s.packedWeights ? W.quant->bits : 16;
  s.rowBytes = s.packedWeights ? W.weight.dim(1) * 4 : cols * 2;
  s.groupSize = s.packedWeights ? W.quant->groupSize : 0;
  s.groups = s.packedWeights ? cols / s.groupSize : 0;
  s.allGroups = s.packedWeights ? detail::groupsOf(W) : detail::Groups{};
  return s;
}

bool takesPieces(const tensor::QuantWeight& W, int64_t T) {
  return !(T > 0 && streamsHalves(W, T)) && !tilesFit(W, T) && (packedThroughBf16(W, T) || halvesThroughBf16(W, T));
}

// A panel of one product's rows; its work over one strip of frames is its row count.
struct Panel {
  size_t product;
  int64_t row, rows, before;  // `before`: the work of all panels ahead of it, over every strip
};

// Where the work `at` falls: the panel and the strip nearest to it, or past the last panel.
std::pair<size_t, int64_t> panelAt(const std::vector<Panel>& panels, int64_t strips, int64_t at) {
  size_t q = 0;
  while (q + 1 < panels.size() && panels[q + 1].before <= at) ++q;
  const int64_t strip = (at - panels[q].before + panels[q].rows / 2) / panels[q].rows;
  if (strip >= strips) return {q + 1, 0};
  return {q, strip};
}

// The products of one set of frames in pieces: the frames packed once, every
// product's panels in one parallel region.
void productsInPieces(const float* x, int64_t ldx, int64_t T, const Product* products, size_t count) {
  auto& pool = tensor::ThreadPool::shared();
  constexpr int64_t F = detail::kGemmFrames;
  const int64_t cols = products[0].W->cols;
  const int64_t strips = (T + F - 1) / F;
  // The frames once as bf16 pairs, by strip and column range so that every
  // thread helps; into room kept from call to call, as a fresh vector was
  // zeroed and faulted in page by page each time.
  auto* const packed = reinterpret_cast<uint32_t*>(stepRoom(static_cast<size_t>(strips * F * cols)));
  const int64_t ranges = (cols + kPackColumns - 1) / kPackColumns;
  pool.parallelFor(strips * ranges, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t k0 = (i % ranges) * kPackColumns, k1 = std::min(cols, k0 + kPackColumns);
      detail::packFramesBf16(x, ldx, T, cols, i / ranges, k0 / 2, k1 / 2, packed);
    }
  });
  std::vector<Pieces> all;
  std::vector<Panel> panels;
  int64_t work = 0, largest = 0;
  for (size_t i = 0; i < count; ++i) {
    all.push_back(piecesOf(products[i], T));
    const Pieces& s = all.back();
    largest = std::max(largest, s.sub * s.kc);
    for (int64_t row = 0; row < s.p->W->rows; row += s.sub) {
      panels.push_back({i, row, std::min(s.sub, s.p->W->rows - row), work});
      work += panels.back().rows * strips;
    }
  }
  // Pieces of equal work, cut between strips inside panels where they fall:
  // whole blocks of rows, three or four a thread, left threads idle for a
  // whole block at the end of each product, a tenth of the encoder's time.
  const int64_t pieces = std::min<int64_t>(work, 4 * static_cast<int64_t>(pool.threads()));
  static std::atomic<uint64_t> calls{0};
  const uint64_t call = ++calls;
  pool.parallelFor(pieces, 1, [&](int64_t b, int64_t e) {
    // Of the largest size at once: grown product by product, each size's
    // room stayed behind in the allocator, a megabyte a thread.
    thread_local std::vector<uint16_t> panel;
    // What `panel` holds (a panel and column range of this call's): a
    // thread's pieces follow one another, and each one converting its first
    // panel again, where the last one ended in it, doubled the conversions.
    thread_local struct {
      uint64_t call = 0;
      size_t q = 0;
      int64_t k0 = -1;
    } held;
    if (panel.size() < static_cast<size_t>(largest)) {
      panel.resize(static_cast<size_t>(std::max(largest, kPieceElements)));
      held.call = 0;
    }
    const auto [q0, s0] = panelAt(panels, strips, work * b / pieces);
    const auto [q1, s1] = panelAt(panels, strips, work * e / pieces);
    for (size_t q = q0; q <= q1 && q < panels.size(); ++q) {
      const int64_t first = q == q0 ? s0 : 0, last = q == q1 ? s1 : strips;
      if (first >= last) continue;
      const Pieces& s = all[panels[q].product];
      const Product& p = *s.p;
      const int64_t n = p.W->rows, row = panels[q].row, sn = panels[q].rows;
      const int64_t t0 = first * F, tn = std::min(T, last * F) - t0;
      for (int64_t k0 = 0; k0 < cols; k0 += s.kc) {
        const int64_t kn = std::min(s.kc, cols - k0);
        if (held.call != call || held.q != q || held.k0 != k0) {
          s.convert(row, sn, k0, kn, panel.data());
          held = {call, q, k0};
        }
        // The next weights converted, asked for while these are multiplied:
        // this piece's next panel, or where the next piece starts (most
        // often this thread's own).
        const Pieces* ns = &s;
        int64_t nextRow = row, nextK = k0 + s.kc, nextRows = sn;
        if (nextK >= cols) {
          nextK = 0;
          if (q + 1 < panels.size() && q + 1 <= q1) {
            ns = &all[panels[q + 1].product];
            nextRow = panels[q + 1].row, nextRows = panels[q + 1].rows;
          } else {
            nextRows = 0;
          }
        }
        const bool lastRange = k0 + s.kc >= cols;
        multiplyPiece(panel.data(), kn, sn, packed + first * (cols / 2) * F, cols, k0, tn, p.y + t0 * n + row, n,
                      lastRange && p.bias ? p.bias + row : nullptr, lastRange && p.gelu, k0 > 0 || p.accumulate,
                      ns->bytes + nextRow * ns->rowBytes + nextK * ns->bits / 8, ns->rowBytes, nextRows,
                      std::min(ns->kc, cols - nextK) * ns->bits / 8);
      }
    }
  });
}

}  // namespace

void linearHalf(const float* x, int64_t T, const tensor::QuantWeight& W, const float* bias, float* y) {
  if (T > 0 && streamsHalves(W, T)) return linearRows(x, T, W, bias, y);
  if (tilesFit(W, T)) return detail::linearTiles(x, T, W, bias, y);
  if (!takesPieces(W, T)) return kernels::linear(x, T, W, bias, y);
  const Product p{&W, bias, y, false};
  productsInPieces(x, W.cols, T, &p, 1);
}

void linearHalf(const float* x, int64_t T, std::span<const Product> products) {
  if (!products.empty()) linearHalf(x, products[0].W->cols, T, products);
}

void linearHalf(const float* x, int64_t ldx, int64_t T, std::span<const Product> products) {
  if (products.empty() || T <= 0) return;
  bool together = true, rows = true, packedRows = T <= kRowInputs;
  for (const Product& p : products) {
    const bool oneWidth = p.W->cols == products[0].W->cols, plain = !p.gelu && !p.accumulate;
    together = together && takesPieces(*p.W, T) && oneWidth && !(p.gelu && p.accumulate);
    rows = rows && streamsHalves(*p.W, T) && oneWidth && plain;
    packedRows = packedRows && p.W->quantized() && plain;
  }
  if (together) return productsInPieces(x, ldx, T, products.data(), products.size());
  const int64_t cols = products[0].W->cols;
  if (ldx != cols) {
    // The other forms take whole rows: the frames gathered first.
    std::vector<float> rows(static_cast<size_t>(T * cols));
    for (int64_t t = 0; t < T; ++t) std::copy(x + t * ldx, x + t * ldx + cols, rows.begin() + t * cols);
    return linearHalf(rows.data(), cols, T, products);
  }
  if (rows) {
    std::vector<int64_t> counts;
    for (const Product& p : products) counts.push_back(p.W->rows);
    return detail::forRowsOf(counts, [&](size_t i, int64_t b, int64_t e) { halfRowsOf(products[i], b, e, x, T); });
  }
  // Few frames against packed weights go to the kernels' rows, as linearHalf's do.
  if (packedRows) {
    std::vector<kernels::Product> packed;
    for (const Product& p : products) packed.push_back({p.W, p.bias, p.y});
    return kernels::linearSeveral(x, T, packed);
  }
  // Reused from call to call: decoding steps come this way, a product at a time.
  thread_local std::vector<float> sums;
  for (const Product& p : products) {
    const int64_t n = T * p.W->rows;
    if (p.accumulate) sums.resize(static_cast<size_t>(n));
    float* const y = p.accumulate ? sums.data() : p.y;
    linearHalf(x, T, *p.W, p.bias, y);
    if (p.gelu) gelu(y, n);
    if (p.accumulate) kernels::add(p.y, y, n);
  }
}

}  // namespace whisper
