// GCC 12 warns inside its own AVX-512 headers about the undefined source of unmasked intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Tensor/Kernels.h"
#include "Tensor/Tensor.h"
#include "Tensor/ThreadPool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Products on the AMX tile unit: frames in bf16 as 16 x 32 tiles, each
// thread's 32 output features packed once as bf16 pairs (two 16-column tiles
// per 32 columns of the input), four 16 x 16 sums in f32 per 32 frames x 32
// features.
namespace tensor::kernels::detail {

#if defined(__x86_64__) && defined(__GNUC__)
#define WITH_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,f16c,avx2,fma")))
#define WITH_AMX __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bw,avx512vl,avx512bf16,f16c,avx2,fma")))

namespace {
struct TileConfig {
  uint8_t palette, startRow, reserved[14];
  uint16_t colsb[16];
  uint8_t rows[16];
};

// A 16 x 16 matrix of 32-bit words, one row a register, transposed in place.
WITH_BF16 inline void transpose16(__m512i* r) {
  __m512i t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // Per 128-bit lane L, u[4g + c] now holds rows 4g..4g+3 at word 4L + c.
  for (int g = 0; g < 16; g += 4) {
    u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  // What is left is a 4 x 4 transpose of lanes for each c.
  for (int c = 0; c < 4; ++c) {
    const __m512i x0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x88), x1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xdd);
    const __m512i x2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x88), x3 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xdd);
    r[c] = _mm512_shuffle_i32x4(x0, x2, 0x88);
    r[4 + c] = _mm512_shuffle_i32x4(x1, x3, 0x88);
    r[8 + c] = _mm512_shuffle_i32x4(x0, x2, 0xdd);
    r[12 + c] = _mm512_shuffle_i32x4(x1, x3, 0xdd);
  }
}

// Columns [k, k + 32) of one packed affine row as bf16, through f32 as
// affineDequantRowsBf16 rounds them (a group holds whole blocks of 32).
WITH_BF16 inline __m512i affineBlockBf16(const uint32_t* w, int bits, int64_t k, __m512 s, __m512 b) {
  __m128i lo, hi;
  if (bits == 4) {
    // Code i is nibble i % 2 of byte i / 2: the bytes' low and high nibbles interleaved.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k / 8)), mask = _mm_set1_epi8(0xf);
    const __m128i even = _mm_and_si128(bytes, mask), odd = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
    lo = _mm_unpacklo_epi8(even, odd);
    hi = _mm_unpackhi_epi8(even, odd);
  } else {
    lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k / 4));
    hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k / 4 + 4));
  }
  const __m512 f0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(lo)), s, b);
  const __m512 f1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(hi)), s, b);
  return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(f1, f0));
}

// Asks for the lines of [from, from + bytes) to come to the second-level cache.
inline void prefetchLines(const void* from, int64_t bytes) {
  for (int64_t i = 0; i < bytes; i += 64) _mm_prefetch(static_cast<const char*>(from) + i, _MM_HINT_T1);
}
}  // namespace

// Every 16 rows x 32 columns are read as 16 registers of bf16 pairs (bf16 as
// they lie, float16 converted, packed affine codes widened) and transposed
// into 16 pair indices.
WITH_BF16 void packFeatures(const QuantWeight& W, int64_t j0, uint16_t* panel) {
  const int64_t K = W.cols, pairs = K / 2;
  const int bits = W.quant ? W.quant->bits : 0;
  const int64_t groupSize = W.quant ? W.quant->groupSize : 0, groups = W.quant ? K / groupSize : 0, words = W.weight.dim(1);
  const bool bf16 = !W.quant && W.weight.dtype() == DType::BF16;
  const Groups sb = W.quant ? groupsOf(W) : Groups{};
  // The 16 rows are read side by side, and each is too short a stream for
  // the processor to fetch ahead by itself: the next 16 rows (one stretch of
  // memory) are asked for, a share per block, while these are packed.
  const int64_t rowBytes = W.quant ? words * 4 : K * 2, blocks = K / 32;
  const int64_t share = (16 * rowBytes + blocks - 1) / blocks;
  const int64_t groupBytes = 16 * groups * (sb.bf16 ? 2 : 4);
  __m512i r[16];
  for (int64_t half = 0; half < 2; ++half) {
    const int64_t row0 = j0 + 16 * half;
    auto* to = reinterpret_cast<__m512i*>(panel) + half * pairs;
    const bool ahead = row0 + 32 <= W.rows;
    const char* next = static_cast<const char*>(W.weight.raw()) + (row0 + 16) * rowBytes;
    if (ahead && W.quant) {
      const Groups ng = sb + (row0 + 16) * groups;
      prefetchLines(ng.scales, groupBytes);
      prefetchLines(ng.biases, groupBytes);
    }
    for (int64_t k = 0; k < K; k += 32) {
      if (ahead) prefetchLines(next + k / 32 * share, share);
      if (W.quant) {
        const int64_t g = k / groupSize;
        for (int j = 0; j < 16; ++j) {
          const Groups gr = sb + (row0 + j) * groups;
          r[j] = affineBlockBf16(W.weight.data<uint32_t>() + (row0 + j) * words, bits, k, _mm512_set1_ps(gr.scale(g)),
                                 _mm512_set1_ps(gr.bias(g)));
        }
      } else if (bf16) {
        for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(W.weight.data<uint16_t>() + (row0 + j) * K + k);
      } else {
        for (int j = 0; j < 16; ++j) {
          const uint16_t* h = W.weight.data<uint16_t>() + (row0 + j) * K + k;
          const __m512 f0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
          const __m512 f1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 16)));
          r[j] = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(f1, f0));
        }
      }
      transpose16(r);
      for (int p = 0; p < 16; ++p) _mm512_storeu_si512(to + k / 2 + p, r[p]);
    }
  }
}

bool amxUsable() {
  static const bool usable = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("amx-bf16") || !__builtin_cpu_supports("amx-tile") || !cpuHasAvx512Bf16()) return false;
    // The kernel hands out the tile registers' state only when asked.
    constexpr long kRequestPermission = 0x1023, kTileData = 18;
    return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
  }();
  return usable;
}

WITH_AMX void configureTiles() {
  thread_local bool configured = false;
  if (configured) return;
  alignas(64) TileConfig c;
  std::memset(&c, 0, sizeof c);
  c.palette = 1;
  for (int i = 0; i < 8; ++i) {
    c.colsb[i] = 64;
    c.rows[i] = 16;
  }
  // The compiler does not count the tile-configuration load as reading the
  // record, and would drop the stores above without this barrier.
  asm volatile("" ::: "memory");
  _tile_loadconfig(&c);
  configured = true;
}

WITH_BF16 void halfToBf16(const uint16_t* in, int64_t n, uint16_t* out) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 f = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(f)));
  }
  for (; i < n; ++i) out[i] = floatToBf16(halfToFloat(in[i]));
}

WITH_BF16 void floatToBf16Row(const float* in, int64_t n, uint16_t* out) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_loadu_ps(in + i))));
  for (; i < n; ++i) out[i] = floatToBf16(in[i]);
}

WITH_AMX void tileBlock(const uint16_t* xb, int64_t K, const uint16_t* panel, int64_t t0, int64_t T, float* y, int64_t ldy, int64_t j0) {
  const int64_t pairs = K / 2;
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
  const uint16_t* a0 = xb + t0 * K;
  const uint16_t* a1 = a0 + 16 * K;
  const uint16_t* b0 = panel;
  const uint16_t* b1 = panel + pairs * 32;
  for (int64_t k = 0; k < K; k += 32) {
    _tile_loadd(4, a0 + k, K * 2);
    _tile_loadd(5, a1 + k, K * 2);
    _tile_loadd(6, b0 + k * 16, 64);
    _tile_loadd(7, b1 + k * 16, 64);
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
  }
  if (t0 + 32 <= T) {
    _tile_stored(0, y + t0 * ldy + j0, ldy * 4);
    _tile_stored(1, y + t0 * ldy + j0 + 16, ldy * 4);
    _tile_stored(2, y + (t0 + 16) * ldy + j0, ldy * 4);
    _tile_stored(3, y + (t0 + 16) * ldy + j0 + 16, ldy * 4);
    return;
  }
  // The last frames: through a buffer, only the rows that exist.
  alignas(64) float c[32][32];
  _tile_stored(0, &c[0][0], 128);
  _tile_stored(1, &c[0][16], 128);
  _tile_stored(2, &c[16][0], 128);
  _tile_stored(3, &c[16][16], 128);
  for (int64_t t = 0; t < T - t0; ++t) std::memcpy(y + (t0 + t) * ldy + j0, c[t], 32 * sizeof(float));
}

void linearTiles(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0, int64_t r1, bool silu) {
  auto& pool = ThreadPool::shared();
  if (r1 < 0) r1 = W.rows;
  const int64_t n = r1 - r0, K = W.cols, Tpad = (T + 31) / 32 * 32;
  // Left uninitialised but for the padding rows: every real row is written.
  // Rows of K bf16 (a multiple of 32) keep every frame tile's rows on lines of their own.
  LineAligned frames;
  uint16_t* xb = frames.reserve(static_cast<size_t>(Tpad * K));
  std::fill(xb + T * K, xb + Tpad * K, uint16_t{0});
  pool.parallelFor(T, 16, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) floatToBf16Row(x + t * K, K, xb + t * K);
  });
  // Each piece packs a run of 32-feature panels that stays in its thread's
  // cache and passes every 32 frames over all of them, so a frame tile is
  // loaded from memory once per run rather than once per panel. Runs are short
  // enough for about four pieces per thread, since threads that share their
  // core with another program take fewer; of those lengths the one whose
  // pieces share out most evenly, the longest of equals.
  const int64_t panels = n / 32, panelBytes = 32 * K * 2, threads = pool.threads();
  const int64_t longest = std::clamp<int64_t>(std::min<int64_t>((1 << 20) / panelBytes, (panels + 4 * threads - 1) / (4 * threads)), 1, panels);
  int64_t run = 1;
  const auto slowest = [&](int64_t r) { return ((panels + r - 1) / r + threads - 1) / threads * r; };
  for (int64_t r = 2; r <= longest; ++r)
    if (slowest(r) <= slowest(run)) run = r;
  pool.parallelFor((panels + run - 1) / run, 1, [&](int64_t b, int64_t e) {
    configureTiles();
    thread_local LineAligned room;
    uint16_t* packed = room.reserve(static_cast<size_t>(run * 32 * K));
    for (int64_t g = b; g < e; ++g) {
      const int64_t p0 = g * run, p1 = std::min(panels, p0 + run);
      for (int64_t p = p0; p < p1; ++p) packFeatures(W, r0 + p * 32, packed + (p - p0) * 32 * K);
      for (int64_t t0 = 0; t0 < T; t0 += 32)
        for (int64_t p = p0; p < p1; ++p) tileBlock(xb, K, packed + (p - p0) * 32 * K, t0, T, y, n, p * 32);
      if (bias)
        for (int64_t t = 0; t < T; ++t)
          for (int64_t j = p0 * 32; j < p1 * 32; ++j) y[t * n + j] += bias[r0 + j];
      if (silu)
        for (int64_t t = 0; t < T; ++t) siluAvx2(y + t * n + p0 * 32, (p1 - p0) * 32);
    }
  });
}
#else
bool amxUsable() { return false; }
void configureTiles() {}
void halfToBf16(const uint16_t* in, int64_t n, uint16_t* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = floatToBf16(halfToFloat(in[i]));
}
void floatToBf16Row(const float* in, int64_t n, uint16_t* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = floatToBf16(in[i]);
}
void tileBlock(const uint16_t*, int64_t, const uint16_t*, int64_t, int64_t, float*, int64_t, int64_t) {}
void packFeatures(const QuantWeight&, int64_t, uint16_t*) {}
void linearTiles(const float*, int64_t, const QuantWeight&, const float*, float*, int64_t, int64_t, bool) {}
#endif

}  // namespace tensor::kernels::detail
