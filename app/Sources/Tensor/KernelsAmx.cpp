// GCC 12 warns inside its own AVX-512 headers about the undefined source of unmasked intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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

// Row r of W in bf16: bf16 copied, float16 converted, packed affine codes widened.
WITH_BF16 void bf16Row(const QuantWeight& W, int64_t r, uint16_t* row) {
  if (!W.quant && W.weight.dtype() == DType::BF16) {
    std::memcpy(row, W.weight.data<uint16_t>() + r * W.cols, sizeof(uint16_t) * static_cast<size_t>(W.cols));
    return;
  }
  if (!W.quant) return halfToBf16(W.weight.data<uint16_t>() + r * W.cols, W.cols, row);
  const int64_t groups = W.cols / W.quant->groupSize, words = W.weight.dim(1);
  affineDequantRowsBf16(W.weight.data<uint32_t>() + r * words, words, groupsOf(W) + r * groups, groups, W.quant->bits,
                        W.quant->groupSize, W.cols, 1, row, 0);
}

// Output features [j0, j0 + 32) of W as two tiles' worth of bf16 pairs:
// panel[half][p][j][s] = W[j0 + 16 half + j][2p + s]. Each half's 16 rows are
// widened first (rows holds 16 x W.cols), then gathered a pair index at a time.
WITH_BF16 void packFeatures(const QuantWeight& W, int64_t j0, uint16_t* panel, uint16_t* rows) {
  const int64_t K = W.cols, pairs = K / 2;
  const __m512i starts = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int>(pairs)));
  for (int64_t half = 0; half < 2; ++half) {
    for (int64_t j = 0; j < 16; ++j) bf16Row(W, j0 + 16 * half + j, rows + j * K);
    const auto* from = reinterpret_cast<const int*>(rows);
    auto* to = reinterpret_cast<uint32_t*>(panel) + half * pairs * 16;
    for (int64_t p = 0; p < pairs; ++p) _mm512_storeu_si512(to + p * 16, _mm512_i32gather_epi32(starts, from + p, 4));
  }
}
}  // namespace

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

void linearTiles(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0, int64_t r1) {
  auto& pool = ThreadPool::shared();
  if (r1 < 0) r1 = W.rows;
  const int64_t n = r1 - r0, K = W.cols, Tpad = (T + 31) / 32 * 32;
  // Left uninitialised but for the padding rows: every real row is written.
  std::unique_ptr<uint16_t[]> xb(new uint16_t[static_cast<size_t>(Tpad * K)]);
  std::fill(xb.get() + T * K, xb.get() + Tpad * K, uint16_t{0});
  pool.parallelFor(T, 16, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) floatToBf16Row(x + t * K, K, xb.get() + t * K);
  });
  // Each thread packs a run of 32-feature panels that stays in its own cache
  // and passes every 32 frames over all of them, so a frame tile is loaded
  // from memory once per run rather than once per panel.
  const int64_t panels = n / 32, panelBytes = 32 * K * 2;
  const int64_t perThread = (panels + pool.threads() - 1) / pool.threads();
  const int64_t run = std::clamp<int64_t>((1 << 20) / panelBytes, 1, perThread);
  pool.parallelFor((panels + run - 1) / run, 1, [&](int64_t b, int64_t e) {
    configureTiles();
    thread_local std::vector<uint16_t> packed, row;
    packed.resize(static_cast<size_t>(run * 32 * K));
    row.resize(static_cast<size_t>(16 * K));
    for (int64_t g = b; g < e; ++g) {
      const int64_t p0 = g * run, p1 = std::min(panels, p0 + run);
      for (int64_t p = p0; p < p1; ++p) packFeatures(W, r0 + p * 32, packed.data() + (p - p0) * 32 * K, row.data());
      for (int64_t t0 = 0; t0 < T; t0 += 32)
        for (int64_t p = p0; p < p1; ++p) tileBlock(xb.get(), K, packed.data() + (p - p0) * 32 * K, t0, T, y, n, p * 32);
      if (bias)
        for (int64_t t = 0; t < T; ++t)
          for (int64_t j = p0 * 32; j < p1 * 32; ++j) y[t * n + j] += bias[r0 + j];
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
void linearTiles(const float*, int64_t, const QuantWeight&, const float*, float*, int64_t, int64_t) {}
#endif

}  // namespace tensor::kernels::detail
