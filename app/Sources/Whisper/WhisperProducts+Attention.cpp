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
#include "Whisper/WhisperProducts+Shared.h"

namespace whisper {

namespace kernels = tensor::kernels;
namespace detail = tensor::kernels::detail;

namespace {

using detail::amxUsable;
using detail::configureTiles;
using detail::floatToBf16Row;
using detail::tileBlock;

#if defined(__x86_64__) && defined(__GNUC__)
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
#endif

// ---------------------------------------------------------------- AMX tiles
//
// On processors with AMX the products of float16 or packed weights and the
// attention run on the tile unit, in the tensor kernels' tile blocks.

#if defined(__x86_64__) && defined(__GNUC__)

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
#else
bool attendsOnTiles(int64_t, int64_t) { return false; }
void attentionTiles(const float*, const float*, const float*, int64_t, int64_t, int64_t, int64_t, float, float*) {}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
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
bool attendsInFloats(int64_t) { return false; }
void attentionFloats(const float*, const float*, const float*, int64_t, int64_t, int64_t, int64_t, float, float*) {}
#endif

}  // namespace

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

}  // namespace whisper
