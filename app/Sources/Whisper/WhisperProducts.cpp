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
using detail::halfToBf16;

// One thread's converted piece of weights stays in its second-level cache
// (512 KB of bf16), so that a piece takes whole rows even of the widest
// products: column ranges added each range's sums into y's rows again, and
// the product of 5120 columns ran a fifth slower than the others.
constexpr int64_t kPieceElements = 256 * 1024;
constexpr int64_t kMaxColumnChunk = 5120;
constexpr int64_t kPackColumns = 256;

}  // namespace

// The calling thread's room for what one step of the encoder lays out: the
// frames' bf16 pairs for its products, the queries, keys and values for its attention.
// Kept from call to call (every word is written before it is read), and one
// room for both, as the steps never overlap: two rooms of their own kept
// the attention's 8 MB beside the products' 15 MB from then on.
uint16_t* stepRoom(size_t halves) {
  static thread_local detail::LineAligned room;
  return room.reserve(halves);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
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
#else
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
bool streamsHalves(const tensor::QuantWeight&, int64_t) { return false; }
void linearRows(const float*, int64_t, const tensor::QuantWeight&, const float*, float*) {}
void halfRowsOf(const Product&, int64_t, int64_t, const float*, int64_t) {}
void multiplyPiece(const uint16_t*, int64_t, int64_t, const uint32_t*, int64_t, int64_t, int64_t, float*, int64_t, const float*, bool,
                   bool, const void*, int64_t, int64_t, int64_t) {}
bool tilesFit(const tensor::QuantWeight&, int64_t) { return false; }
#endif

#if defined(__x86_64__) && defined(__GNUC__)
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
#else
bool geluAvx2() { return false; }
void geluRowAvx2(float* x, int64_t n) { kernels::gelu(x, n); }
#endif

}  // namespace

void gelu(float* x, int64_t n) {
  constexpr int64_t kPiece = 4096;
  auto piece = [&](float* p, int64_t m) { geluFast() ? geluRow(p, m) : geluAvx2() ? geluRowAvx2(p, m) : kernels::gelu(p, m); };
  if (n < 4 * kPiece) return piece(x, n);
  tensor::ThreadPool::shared().parallelFor((n + kPiece - 1) / kPiece, 1, [&](int64_t b, int64_t e) {
    piece(x + b * kPiece, std::min(n, e * kPiece) - b * kPiece);
  });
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
