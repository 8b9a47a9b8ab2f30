/*
 * Packs 32-bit float keys and values into float16 blocks, and forms for one query per head the
 * softmax-weighted sum of the values over all frames. packFrameKeys fills a FrameKeys and
 * attendFrames reads it, so the layout is a contract between packers and scoring kernels: a block
 * holds 16 frames' keys with each dimension's 16 numbers side by side, while values stay plain
 * rows of hd. attendFrames cuts each head's frames into pieces, runs a partial kernel on each in
 * the thread pool and merges the results on the calling thread. The scalar, AVX2 and AVX-512 forms
 * share that layout, so a change to it has to reach all of them.
 */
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

// ---------------------------------------------------------------- decoding over frames
//
// One head's keys [j0, j1) (j0 on a block, j1 on one or at the end) against
// one query: into `partial` the scores' largest value m, the sum of
// e^(s - m) and the values' sum weighted by e^(s - m), hd wide.

constexpr int64_t kFrameBlock = FrameKeys::kBlock;

// Two passes, because the largest score must be known before any exponential is taken: with it
// subtracted each exponent is at most 0, so e^x cannot overflow. `scores` is scratch for the
// range.
void framesPartialScalar(const float* q, const uint16_t* keys, const uint16_t* values, int64_t hd, int64_t j0, int64_t j1, float scale,
                         float* scores, float* partial) {
  float m = -INFINITY;
  for (int64_t j = j0; j < j1; ++j) {
    // Frame j's lane within its block. For j = 35 and hd = 64 that is block 2, starting at 2 * 16
    // * 64 = 2048, lane 3, so dimension d lies at 2048 + 3 + 16 d.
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
// Scores are stored a whole block at a time, so `scores` needs room for the range rounded up to
// 16, and j0 must start a block for lane 0 to be the score of j0.
AVX2F16C void framesPartialAvx2(const float* q, const uint16_t* keys, const uint16_t* values, int64_t hd, int64_t j0, int64_t j1, float scale,
                                float* scores, float* partial) {
  const int64_t n = j1 - j0;
  for (int64_t j = j0; j < j1; j += kFrameBlock) {
    const uint16_t* block = keys + (j / kFrameBlock) * kFrameBlock * hd;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
    int64_t d = 0;
    // Two dimensions a turn go to separate sums, so that one multiply-add need not wait for the
    // result of the one before it.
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
  // From here on the buffer holds weights instead of scores: every entry is at most 0 before the
  // exponential and at most about 1 after it.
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
  // hd must equal 16 C: it still sets the strides, while the loops over dimensions and output
  // registers run by C and leave no remainder.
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
    // With 5 frames left the mask is (1 << 5) - 1 = 0x1f. The mask matters because padded keys are
    // zeros and score 0, which would win the maximum wherever the real scores are negative.
    const __mmask16 live = static_cast<__mmask16>(j1 - j >= kFrameBlock ? 0xffff : (1u << (j1 - j)) - 1);
    top = _mm512_mask_max_ps(top, live, top, s);
    _mm512_storeu_ps(scores + (j - j0), s);
  }
  const float m = _mm512_reduce_max_ps(top);
  const __m512 mv = _mm512_set1_ps(m);
  __m512 total = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 live = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
    // Lanes past n may lie above the maximum, outside the range expNegative is made for; their
    // results are replaced by zeros before they reach the total.
    const __m512 e = _mm512_maskz_mov_ps(live, expNegative(_mm512_sub_ps(_mm512_loadu_ps(scores + i), mv)));
    total = _mm512_add_ps(total, e);
    _mm512_storeu_ps(scores + i, e);
  }
  // The output row stays in C registers, at most 8, through the whole pass over the frames, which
  // spares a load and a store of it for each frame.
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
// The processor's F16C support is looked up once and kept, while the path is read on each call.
// The reference path gets the scalar form whatever the processor has, and a path naming AVX2 holds
// back the AVX-512 form.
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
    // A width of 64 takes entry 3, the form with C = 4. Widths over 128 or not a multiple of 16
    // fall through to the AVX2 form, which handles any remainder.
    if (hd % 16 == 0 && hd <= 128) return byWidth[hd / 16 - 1];
  }
  return form == HalfForm::Scalar ? framesPartialScalar : framesPartialAvx2;
}
#else
using FramesPartial = void (*)(const float*, const uint16_t*, const uint16_t*, int64_t, int64_t, int64_t, float, float*, float*);
FramesPartial framesPartial(int64_t) { return framesPartialScalar; }
#endif

// One head's block of n <= 16 frames (k and v at its first frame's row) into
// the block's keys [hd][16] and its 16 frames' values [16][hd], the frames
// past n as zeros.
using PackFrames = void (*)(const float*, const float*, int64_t, int64_t, int64_t, uint16_t*, uint16_t*);

// k and v point at one head's columns in the block's first frame, and ld is the distance in floats
// from one frame to the next. Rows from n on are not read.
void packFramesScalar(const float* k, const float* v, int64_t ld, int64_t n, int64_t hd, uint16_t* keys, uint16_t* values) {
  for (int64_t j = 0; j < kFrameBlock; ++j)
    for (int64_t d = 0; d < hd; ++d) {
      // The key block is transposed: frame 5's dimension 2 goes to 2 * 16 + 5 = 37.
      keys[d * kFrameBlock + j] = j < n ? tensor::floatToHalf(k[j * ld + d]) : 0;
      values[j * hd + d] = j < n ? tensor::floatToHalf(v[j * ld + d]) : 0;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// A key dimension's 16 frames are 16 rows apart: gathered, so that each
// block's column goes out as one store (the scalar pass, a value at a time,
// was a third of the decoder's start).
AVX512F16 void packFramesAvx512(const float* k, const float* v, int64_t ld, int64_t n, int64_t hd, uint16_t* keys, uint16_t* values) {
  // Lanes that are off are not loaded by the gather, so a short last block reads nothing beyond
  // its n rows and gets zeros there.
  const __mmask16 live = static_cast<__mmask16>(n >= kFrameBlock ? 0xffff : (1u << n) - 1);
  // Row offsets are counted in floats as 32-bit integers, so 15 * ld has to fit in one.
  const __m512i rows = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(static_cast<int>(ld)));
  for (int64_t d = 0; d < hd; ++d) {
    const __m512 column = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, rows, k + d, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + d * kFrameBlock), _mm512_cvtps_ph(column, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (int64_t j = 0; j < kFrameBlock; ++j) {
    uint16_t* row = values + j * hd;
    int64_t d = 0;
    for (; d + 16 <= hd; d += 16) {
      // The row is tested before the load, as rows from n on may lie past the end of the input.
      const __m512 f = j < n ? _mm512_loadu_ps(v + j * ld + d) : _mm512_setzero_ps();
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + d), _mm512_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    for (; d < hd; ++d) row[d] = j < n ? tensor::floatToHalf(v[j * ld + d]) : 0;
  }
}

// The same transposition in two halves, frames 0 to 7 and 8 to 15, as a gather here fills eight
// lanes.
AVX2F16C void packFramesAvx2(const float* k, const float* v, int64_t ld, int64_t n, int64_t hd, uint16_t* keys, uint16_t* values) {
  const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), ldv = _mm256_set1_epi32(static_cast<int>(ld));
  const __m256i first = _mm256_mullo_epi32(step, ldv), second = _mm256_mullo_epi32(_mm256_add_epi32(step, _mm256_set1_epi32(8)), ldv);
  // Lanes of frames past n gather nothing and keep the zeros they start with.
  const __m256i count = _mm256_set1_epi32(static_cast<int>(n));
  // With n = 10 the first mask has all eight lanes on and the second only its first two, for
  // frames 8 and 9.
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

// The packer may be the AVX-512 one while framesPartial picks the AVX2 kernel for an odd width;
// that works because both follow one layout.
PackFrames packFrames() {
  const HalfForm form = halfForm();
  return form == HalfForm::Avx512 ? packFramesAvx512 : form == HalfForm::Avx2 ? packFramesAvx2 : packFramesScalar;
}
#else
PackFrames packFrames() { return packFramesScalar; }
#endif

}  // namespace

// Input rows are frames, ld floats apart, with the heads side by side in each row, hd wide. The
// output is regrouped head by head, so that one head's frames lie together.
void packFrameKeys(const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, FrameKeys& out) {
  // The shape goes in first, since the padded length is then asked of `out` itself.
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
      // Index i names one block of one head, so no two threads write the same words. For T = 100
      // the block at j0 = 96 has n = 4 real frames and 12 padded ones.
      const int64_t h = i / blocks, j0 = (i % blocks) * kFrameBlock, n = std::min(kFrameBlock, T - j0);
      pack(k + j0 * ld + h * hd, v + j0 * ld + h * hd, ld, n, hd, out.keys.data() + (h * blocks + j0 / kFrameBlock) * kFrameBlock * hd,
           out.values.data() + (h * padded + j0) * hd);
    }
  });
}

// Each piece is normalised by its own maximum, so the merge rescales it by e^(piece's maximum -
// overall maximum) before adding. This gives the softmax over all frames, up to rounding, however
// they were cut.
void attendFrames(const float* q, const FrameKeys& kv, float scale, float* out) {
  const int64_t heads = kv.heads, hd = kv.hd, padded = kv.padded();
  // Without frames there is no weight to divide by, so the result is set to zeros.
  if (kv.frames <= 0) return std::fill(out, out + heads * hd, 0.0f);
  auto& pool = tensor::ThreadPool::shared();
  // Every head's frames in a few pieces, so that each thread gets several:
  // 20 heads whole were three for some of 8 threads and two for the others.
  const int64_t wanted = (4 * pool.threads() + heads - 1) / heads;
  // Kept a multiple of 16, as the kernels need j0 on a block and room for whole blocks of scores,
  // and at least 64 frames. With 8 threads, 20 heads and 1504 padded frames, `wanted` is 2 and the
  // span 752, which makes 40 pieces.
  const int64_t span = std::max<int64_t>(4 * kFrameBlock, (padded / std::max<int64_t>(1, wanted) + kFrameBlock - 1) / kFrameBlock * kFrameBlock);
  // Counted from the real frames, not the padded ones, so that no piece is empty. A piece's record
  // is its maximum, its sum and then hd values.
  const int64_t pieces = (kv.frames + span - 1) / span, stride = 2 + hd;
  thread_local std::vector<float> partialRoom;
  partialRoom.resize(static_cast<size_t>(heads * pieces * stride));
  // The workers must go through this pointer: partialRoom is thread_local, so naming it inside the
  // lambda would reach each worker's own vector instead of the caller's.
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
      // Pieces with maxima 5 and 3 get the factors 1 and e^-2, about 0.135.
      const float w = std::exp(piece[0] - m);
      sum += w * piece[1];
      for (int64_t d = 0; d < hd; ++d) o[d] += w * piece[2 + d];
    }
    // For finite scores the divisor is about 1 or more, as the piece with the overall maximum has
    // factor 1 and its best frame adds e^0.
    for (int64_t d = 0; d < hd; ++d) o[d] /= sum;
  }
}

}  // namespace whisper
