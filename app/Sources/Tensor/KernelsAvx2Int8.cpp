// Integer products of packed weights against many frames on AVX2 (see
// KernelsAvx2Int8.h). Compiled for that target function by function, like the
// other AVX2 code; the dispatcher only calls them where the processor has it.
#include "Tensor/KernelsAvx2Int8.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Tensor/KernelsAvx2Lanes.h"
#include "Tensor/KernelsTiles.h"
#include "Tensor/KernelsVnni.h"

#define AVX2 __attribute__((target("avx2,fma")))

namespace tensor::kernels::detail {
namespace {

// Half a strip of frames against three rows a pass: more rows (4 x 16 or
// 6 x 16 sums) measured slower, the compiler spilling the sums beside the
// frames and the broadcast weights in sixteen registers. (Whole tiles take
// six rows in a loop written out, tileInt16Six.)
constexpr int64_t kHalf = 16;
constexpr int kRegisterRows = 3;

// One group of an input's values (null: zeros) rounded to its two signed
// 8-bit codes (coarse a, fine b), eight values at a time handed to `store`
// (j, a, b) as floats in the bytes' range; the group's fine scale and the
// sum of its rounded values come back.
template <typename Store>
AVX2 inline void roundGroupWith(const float* xr, int groupSize, float& fineScale, float& sum, const Store& store) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  float top = 0;
  if (xr) {
    __m256 largest = _mm256_setzero_ps();
    for (int j = 0; j < groupSize; j += 8) largest = _mm256_max_ps(largest, _mm256_and_ps(_mm256_loadu_ps(xr + j), magnitude));
    top = hmax(largest);
  }
  const float inv = top > 0 ? 127.0f / top : 0.0f, scale = top / 127.0f;
  fineScale = scale / 254.0f;
  const __m256 vinv = _mm256_set1_ps(inv), vinvFine = _mm256_set1_ps(inv * 254.0f), vscale = _mm256_set1_ps(scale),
               vfine = _mm256_set1_ps(fineScale), lowest = _mm256_set1_ps(-128.0f), highest = _mm256_set1_ps(127.0f);
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  __m256 total = _mm256_setzero_ps();
  for (int j = 0; j < groupSize; j += 8) {
    const __m256 v = xr ? _mm256_loadu_ps(xr + j) : _mm256_setzero_ps();
    const __m256 a = _mm256_round_ps(_mm256_mul_ps(v, vinv), kNearest);
    const __m256 b = _mm256_round_ps(_mm256_mul_ps(_mm256_fnmadd_ps(a, vscale, v), vinvFine), kNearest);
    total = _mm256_add_ps(total, _mm256_fmadd_ps(b, vfine, _mm256_mul_ps(a, vscale)));
    // Both codes are signed bytes (they never leave that range; a stray rounding would saturate as bytes do).
    store(j, _mm256_min_ps(_mm256_max_ps(a, lowest), highest), _mm256_min_ps(_mm256_max_ps(b, lowest), highest));
  }
  sum = hsum(total);
}

// The codes as the one 16-bit code 254 a + b each.
struct Int16Codes {
  int16_t* codes;
  AVX2 void operator()(int j, __m256 a, __m256 b) const {
    const __m256i c = _mm256_cvtps_epi32(_mm256_fmadd_ps(a, _mm256_set1_ps(254.0f), b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + j), _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1)));
  }
};

// The codes as bytes, coarse and fine apart.
struct ByteCodes {
  int8_t* coarse;
  int8_t* fine;
  AVX2 static void put(int8_t* out, __m256 v) {
    const __m256i c = _mm256_cvtps_epi32(v);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(words, words));
  }
  AVX2 void operator()(int j, __m256 a, __m256 b) const {
    put(coarse + j, a);
    put(fine + j, b);
  }
};

AVX2 void roundGroup(const float* xr, int groupSize, int16_t* codes, float& fineScale, float& sum) {
  roundGroupWith(xr, groupSize, fineScale, sum, Int16Codes{codes});
}

// One block of kInt8Block values (null: zeros) as one 16-bit code each (see
// roundsToInt8Blocks): the block's scale and the sum of its rounded values
// come back.
AVX2 void roundBlock(const float* xr, int16_t* codes, float& scale, float& sum) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 v[4];
  __m256 largest = _mm256_setzero_ps();
  for (int j = 0; j < 4; ++j) {
    v[j] = xr ? _mm256_loadu_ps(xr + 8 * j) : _mm256_setzero_ps();
    largest = _mm256_max_ps(largest, _mm256_and_ps(v[j], magnitude));
  }
  const float top = hmax(largest);
  const float inv = top > 0 ? 127.0f / top : 0.0f;
  scale = top / 127.0f;
  const __m256 vinv = _mm256_set1_ps(inv);
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  __m256i total = _mm256_setzero_si256();
  for (int j = 0; j < 4; ++j) {
    const __m256i a = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[j], vinv), kNearest));
    total = _mm256_add_epi32(total, a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 8 * j), _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
  }
  // The codes' sum is an exact integer (at most 32 x 127), scaled once.
  const __m128i h = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  const __m128i q = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
  sum = static_cast<float>(_mm_cvtsi128_si32(_mm_add_epi32(q, _mm_shuffle_epi32(q, 0xb1)))) * scale;
  // Rounded here, not fused with the callers' additions: every packing rounds it alike.
  __asm__("" : "+x"(sum));
}

// What a tile reads of one strip's frames from its first group and frame on.
struct Int16Strip {
  const uint32_t* codes;  // [pairs][kHalf]
  const float* scales;    // [blocks][kGemmFrames]
  const float* sums;      // [groups][kGemmFrames]
};

// A block's 32-bit sums of M rows x 16 frames (i0: frames 0-7, i1: 8-15)
// into the float totals in `out`, with the weights' group g's and the frames'
// block scales; after a group's last block (`last`), its bias term too.
template <int M>
AVX2 inline void addBlock(const __m256i (&i0)[M], const __m256i (&i1)[M], Groups sb, int64_t groupsPerRow, int64_t g, int64_t block,
                          bool last, const Int16Strip& f, float* out) {
  const __m256 s0 = _mm256_loadu_ps(f.scales + block * kGemmFrames), s1 = _mm256_loadu_ps(f.scales + block * kGemmFrames + 8);
  const __m256 x0 = _mm256_loadu_ps(f.sums + g * kGemmFrames), x1 = _mm256_loadu_ps(f.sums + g * kGemmFrames + 8);
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    const __m256 sc = _mm256_set1_ps(sb.scale(i * groupsPerRow + g));
    __m256 o0 = _mm256_load_ps(out + i * kHalf), o1 = _mm256_load_ps(out + i * kHalf + 8);
    o0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0[i]), _mm256_mul_ps(s0, sc), o0);
    o1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i1[i]), _mm256_mul_ps(s1, sc), o1);
    if (last) {
      const __m256 bi = _mm256_set1_ps(sb.bias(i * groupsPerRow + g));
      o0 = _mm256_fmadd_ps(x0, bi, o0);
      o1 = _mm256_fmadd_ps(x1, bi, o1);
    }
    _mm256_store_ps(out + i * kHalf, o0);
    _mm256_store_ps(out + i * kHalf + 8, o1);
  }
}

template <int M>
AVX2 inline void clearTile(float* out) {
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 6
  for (int i = 0; i < M; ++i) {
    _mm256_store_ps(out + i * kHalf, zero);
    _mm256_store_ps(out + i * kHalf + 8, zero);
  }
}

AVX2 inline __m256i pairOf(const uint16_t* w) {
  uint32_t pair;
  std::memcpy(&pair, w, sizeof pair);
  return _mm256_set1_epi32(static_cast<int>(pair));
}

// M rows x 16 frames: a group's sums in 32-bit integers, which the weights' and
// the frames' scales turn into float totals kept in `out` (in registers beside
// the integer sums they measured no faster).
template <int M>
AVX2 void tileInt16(const uint16_t* w, int64_t ldw, Groups sb, int64_t groupsPerRow, int64_t groups, int groupSize,
                    const Int16Strip& f, float* out) {
  clearTile<M>(out);
  constexpr int64_t pairs = kInt8Block / 2;
  const int64_t blocks = groups * (groupSize / kInt8Block), blocksPerGroup = groupSize / kInt8Block;
  for (int64_t block = 0; block < blocks; ++block) {
    const int64_t g = block / blocksPerGroup;
    const uint16_t* wg = w + block * kInt8Block;
    const uint32_t* c = f.codes + block * pairs * kHalf;
    __m256i i0[M], i1[M];
#pragma GCC unroll 3
    for (int i = 0; i < M; ++i) i0[i] = i1[i] = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int64_t p = 0; p < pairs; ++p) {
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + p * kHalf));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + p * kHalf + 8));
#pragma GCC unroll 3
      for (int i = 0; i < M; ++i) {
        const __m256i v = pairOf(wg + i * ldw + 2 * p);
        i0[i] = _mm256_add_epi32(i0[i], _mm256_madd_epi16(v, b0));
        i1[i] = _mm256_add_epi32(i1[i], _mm256_madd_epi16(v, b1));
      }
    }
    addBlock<M>(i0, i1, sb, groupsPerRow, g, block, block % blocksPerGroup == blocksPerGroup - 1, f, out);
  }
}

// A whole tile of six rows x 16 frames at once: each pair of frame vectors
// loaded serves twelve products, half the loads and half the passes over the
// strip of two three-row tiles. Twelve sums, the two frame vectors, the
// broadcast weights and one product take all sixteen registers, which the
// compiler would not keep (it spilled sums), so one group's loop is written out. Its sums are the same integers as
// tileInt16's, and the float steps after them are addGroup's, so both give
// the same totals bit for bit.
#define VOXARO_INT16_ROW(at, a, b)          \
  "vpbroadcastd " at ", %[v]\n\t"           \
  "vpmaddwd %[x0], %[v], %[t]\n\t"          \
  "vpaddd %[t], %[" a "], %[" a "]\n\t"     \
  "vpmaddwd %[x1], %[v], %[v]\n\t"          \
  "vpaddd %[v], %[" b "], %[" b "]\n\t"
#define VOXARO_INT16_PAIR(frames, weight)                                         \
  "vmovdqu " frames "(%[c]), %[x0]\n\t"                                           \
  "vmovdqu " frames "+32(%[c]), %[x1]\n\t"                                        \
  VOXARO_INT16_ROW(weight "(%[w])", "a0", "b0")                                   \
  VOXARO_INT16_ROW(weight "(%[w],%[ld],1)", "a1", "b1")                           \
  VOXARO_INT16_ROW(weight "(%[w],%[ld],2)", "a2", "b2")                           \
  VOXARO_INT16_ROW(weight "(%[w3])", "a3", "b3")                                  \
  VOXARO_INT16_ROW(weight "(%[w3],%[ld],1)", "a4", "b4")                          \
  VOXARO_INT16_ROW(weight "(%[w3],%[ld],2)", "a5", "b5")

// One group's integer sums of six rows (row stride ldw) x 16 frames: i0
// frames 0-7, i1 frames 8-15. `pairs` is even (groups are multiples of 8).
AVX2 inline void sixRowsGroup(const uint16_t* wg, int64_t ldw, const uint32_t* codes, int64_t pairs, __m256i (&i0)[6], __m256i (&i1)[6]) {
  const char* w = reinterpret_cast<const char*>(wg);
  const int64_t ld = ldw * static_cast<int64_t>(sizeof(uint16_t));
  const char* w3 = w + 3 * ld;
  const char* c = reinterpret_cast<const char*>(codes);
  const char* end = c + pairs * kHalf * static_cast<int64_t>(sizeof(uint32_t));
  __m256i a0, a1, a2, a3, a4, a5, b0, b1, b2, b3, b4, b5, x0, x1, v, t;
  __asm__(
      "vpxor %x[a0], %x[a0], %x[a0]\n\t"
      "vpxor %x[a1], %x[a1], %x[a1]\n\t"
      "vpxor %x[a2], %x[a2], %x[a2]\n\t"
      "vpxor %x[a3], %x[a3], %x[a3]\n\t"
      "vpxor %x[a4], %x[a4], %x[a4]\n\t"
      "vpxor %x[a5], %x[a5], %x[a5]\n\t"
      "vpxor %x[b0], %x[b0], %x[b0]\n\t"
      "vpxor %x[b1], %x[b1], %x[b1]\n\t"
      "vpxor %x[b2], %x[b2], %x[b2]\n\t"
      "vpxor %x[b3], %x[b3], %x[b3]\n\t"
      "vpxor %x[b4], %x[b4], %x[b4]\n\t"
      "vpxor %x[b5], %x[b5], %x[b5]\n\t"
      "1:\n\t"
      VOXARO_INT16_PAIR("0", "0")
      VOXARO_INT16_PAIR("64", "4")
      "add $8, %[w]\n\t"
      "add $8, %[w3]\n\t"
      "add $128, %[c]\n\t"
      "cmp %[c], %[end]\n\t"
      "jne 1b\n\t"
      : [a0] "=&x"(a0), [a1] "=&x"(a1), [a2] "=&x"(a2), [a3] "=&x"(a3), [a4] "=&x"(a4), [a5] "=&x"(a5), [b0] "=&x"(b0),
        [b1] "=&x"(b1), [b2] "=&x"(b2), [b3] "=&x"(b3), [b4] "=&x"(b4), [b5] "=&x"(b5), [x0] "=&x"(x0), [x1] "=&x"(x1), [v] "=&x"(v),
        [t] "=&x"(t), [w] "+r"(w), [w3] "+r"(w3), [c] "+r"(c)
      : [ld] "r"(ld), [end] "r"(end)
      : "cc", "memory");
  i0[0] = a0, i0[1] = a1, i0[2] = a2, i0[3] = a3, i0[4] = a4, i0[5] = a5;
  i1[0] = b0, i1[1] = b1, i1[2] = b2, i1[3] = b3, i1[4] = b4, i1[5] = b5;
}
#undef VOXARO_INT16_PAIR
#undef VOXARO_INT16_ROW

static_assert(kTileRows == 6, "tileInt16Six fills a whole tile");

AVX2 void tileInt16Six(const uint16_t* w, int64_t ldw, Groups sb, int64_t groupsPerRow, int64_t groups, int groupSize,
                       const Int16Strip& f, float* out) {
  clearTile<6>(out);
  constexpr int64_t pairs = kInt8Block / 2;
  const int64_t blocks = groups * (groupSize / kInt8Block), blocksPerGroup = groupSize / kInt8Block;
  for (int64_t block = 0; block < blocks; ++block) {
    __m256i i0[6], i1[6];
    sixRowsGroup(w + block * kInt8Block, ldw, f.codes + block * pairs * kHalf, pairs, i0, i1);
    addBlock<6>(i0, i1, sb, groupsPerRow, block / blocksPerGroup, block, block % blocksPerGroup == blocksPerGroup - 1, f, out);
  }
}

using Int16TileFn = void (*)(const uint16_t*, int64_t, Groups, int64_t, int64_t, int, const Int16Strip&, float*);

// acc += the products of a's unsigned and b's signed bytes, four to a lane: AVX-VNNI's one instruction.
AVX2 inline void dot8Vnni(__m256i& acc, __m256i a, __m256i b) { dpbusd256(acc, a, b); }

// M rows x 16 frames against frames in one byte a code (packFramesInt8's
// layout, quads kGemmFrames words apart): a block's products in 32-bit sums
// with AVX-VNNI; without it maddubs's pairs, which stay within 16 bits (4-bit
// codes: 2 x 15 x 127 a pair, and a block's 8 quads at most 30480), added in
// 16 bits over the block and then widened by one madd. Two rows at a time,
// their float totals in registers beside the integer sums: a block is a
// quarter of a 16-bit group's products, and folding its sums through memory
// took as long as the products.
template <int M, bool Vnni>
AVX2 void tileInt8Avx2(const uint8_t* w, int64_t ldw, Groups sb, int64_t groupsPerRow, int64_t groups, int groupSize,
                       const Int16Strip& f, float* out) {
  constexpr int64_t kQuads = kInt8Block / 4;
  const int64_t blocksPerGroup = groupSize / kInt8Block;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 f0[M], f1[M];
#pragma GCC unroll 2
  for (int i = 0; i < M; ++i) f0[i] = f1[i] = _mm256_setzero_ps();
  for (int64_t g = 0; g < groups; ++g) {
    __m256 sw[M];
#pragma GCC unroll 2
    for (int i = 0; i < M; ++i) sw[i] = _mm256_set1_ps(sb.scale(i * groupsPerRow + g));
    for (int64_t j = 0; j < blocksPerGroup; ++j) {
      const int64_t block = g * blocksPerGroup + j;
      const uint8_t* wb = w + block * kInt8Block;
      const uint32_t* c = f.codes + block * kQuads * kGemmFrames;
      __m256i i0[M], i1[M];
#pragma GCC unroll 2
      for (int i = 0; i < M; ++i) i0[i] = i1[i] = _mm256_setzero_si256();
#pragma GCC unroll 8
      for (int64_t p = 0; p < kQuads; ++p) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + p * kGemmFrames));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + p * kGemmFrames + 8));
#pragma GCC unroll 2
        for (int i = 0; i < M; ++i) {
          uint32_t quad;
          std::memcpy(&quad, wb + i * ldw + 4 * p, sizeof quad);
          const __m256i v = _mm256_set1_epi32(static_cast<int>(quad));
          if constexpr (Vnni) {
            dot8Vnni(i0[i], v, b0);
            dot8Vnni(i1[i], v, b1);
          } else {
            i0[i] = _mm256_add_epi16(i0[i], _mm256_maddubs_epi16(v, b0));
            i1[i] = _mm256_add_epi16(i1[i], _mm256_maddubs_epi16(v, b1));
            // Kept in their registers quad by quad: left alone, the compiler sums a block's eight products as a
            // tree and spills them all to the stack on the way.
            __asm__("" : "+x"(i0[i]), "+x"(i1[i]));
          }
        }
      }
      const __m256 s0 = _mm256_loadu_ps(f.scales + block * kGemmFrames), s1 = _mm256_loadu_ps(f.scales + block * kGemmFrames + 8);
#pragma GCC unroll 2
      for (int i = 0; i < M; ++i) {
        if constexpr (!Vnni) i0[i] = _mm256_madd_epi16(i0[i], ones), i1[i] = _mm256_madd_epi16(i1[i], ones);
        f0[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0[i]), _mm256_mul_ps(s0, sw[i]), f0[i]);
        f1[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i1[i]), _mm256_mul_ps(s1, sw[i]), f1[i]);
      }
    }
    const __m256 x0 = _mm256_loadu_ps(f.sums + g * kGemmFrames), x1 = _mm256_loadu_ps(f.sums + g * kGemmFrames + 8);
#pragma GCC unroll 2
    for (int i = 0; i < M; ++i) {
      const __m256 bi = _mm256_set1_ps(sb.bias(i * groupsPerRow + g));
      f0[i] = _mm256_fmadd_ps(x0, bi, f0[i]);
      f1[i] = _mm256_fmadd_ps(x1, bi, f1[i]);
    }
  }
#pragma GCC unroll 2
  for (int i = 0; i < M; ++i) {
    _mm256_store_ps(out + i * kHalf, f0[i]);
    _mm256_store_ps(out + i * kHalf + 8, f1[i]);
  }
}

using Int8TileFn = void (*)(const uint8_t*, int64_t, Groups, int64_t, int64_t, int, const Int16Strip&, float*);

}  // namespace

bool avx2Int8Groups(int groupSize) { return groupSize > 0 && groupSize % kInt8Block == 0 && 256 % groupSize == 0; }

bool cpuHasAvxVnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && VOXARO_CPU_HAS_AVXVNNI();
}

int64_t int16FrameWords(int64_t T, int64_t K, int groupSize) {
  const int64_t strips = (T + kGemmFrames - 1) / kGemmFrames;
  return strips * kGemmFrames * (K / 2 + K / kInt8Block + K / groupSize);
}

void packFramesInt16Avx2(const float* x, int64_t T, int64_t K, int groupSize, int64_t strip, int64_t k0, int64_t k1,
                         uint32_t* packed) {
  const int64_t groups = K / groupSize, blocks = K / kInt8Block, t0 = strip * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
  const int64_t pairsPerStrip = K / 2 * kGemmFrames, strips = (T + kGemmFrames - 1) / kGemmFrames;
  uint32_t* oc = packed + strip * pairsPerStrip;
  float* os = reinterpret_cast<float*>(packed + strips * pairsPerStrip) + strip * (blocks + groups) * kGemmFrames;
  float* ox = os + blocks * kGemmFrames;
  const int64_t blocksPerGroup = groupSize / kInt8Block;
  alignas(32) uint32_t codes[kInt8Block / 2];
  for (int64_t f = 0; f < kGemmFrames; ++f) {
    // Each half strip's codes lie together, [pairs][kHalf], so that the half a tile reads is contiguous.
    uint32_t* half = oc + (f / kHalf) * (K / 2) * kHalf + f % kHalf;
    for (int64_t g = k0 / groupSize; g < k1 / groupSize; ++g) {
      float total = 0;
      for (int64_t j = 0; j < blocksPerGroup; ++j) {
        const int64_t block = g * blocksPerGroup + j, p0 = block * kInt8Block / 2;
        float scale = 0, sum = 0;
        roundBlock(f < nf ? x + (t0 + f) * K + block * kInt8Block : nullptr, reinterpret_cast<int16_t*>(codes), scale, sum);
        for (int64_t p = 0; p < kInt8Block / 2; ++p) half[(p0 + p) * kHalf] = codes[p];
        os[block * kGemmFrames + f] = scale;
        total += sum;
      }
      ox[g * kGemmFrames + f] = total;
    }
  }
}

AVX2 void packFramesInt8Avx2(const float* x, int64_t T, int64_t K, int groupSize, int64_t strip, int64_t k0, int64_t k1,
                             uint32_t* packed) {
  const int64_t groups = K / groupSize, blocks = K / kInt8Block, t0 = strip * kGemmFrames, nf = std::min<int64_t>(kGemmFrames, T - t0);
  const int64_t quadsPerStrip = K / 4 * kGemmFrames, strips = (T + kGemmFrames - 1) / kGemmFrames;
  uint32_t* oc = packed + strip * quadsPerStrip;
  float* os = reinterpret_cast<float*>(packed + strips * quadsPerStrip) + strip * (blocks + groups) * kGemmFrames;
  float* ox = os + blocks * kGemmFrames;
  const int64_t blocksPerGroup = groupSize / kInt8Block;
  alignas(32) uint32_t quads[8];
  for (int64_t f = 0; f < kGemmFrames; ++f)
    for (int64_t g = k0 / groupSize; g < k1 / groupSize; ++g) {
      float total = 0;
      for (int64_t j = 0; j < blocksPerGroup; ++j) {
        const int64_t block = g * blocksPerGroup + j;
        float scale = 0, sum = 0;
        alignas(32) int16_t codes[kInt8Block];
        roundBlock(f < nf ? x + (t0 + f) * K + block * kInt8Block : nullptr, codes, scale, sum);
        const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes));
        const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + 16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(quads), _mm256_packs_epi16(lo, hi));
        uint32_t* o = oc + block * (kInt8Block / 4) * kGemmFrames + f;
        // packs_epi16(lo, hi): lane 0 = lo 0-7, hi 0-7 (values 0-7, 16-23); lane 1 = lo 8-15, hi 8-15 (values 8-15, 24-31).
        constexpr int kFrom[8] = {0, 1, 4, 5, 2, 3, 6, 7};
        for (int q = 0; q < 8; ++q) o[q * kGemmFrames] = quads[kFrom[q]];
        os[block * kGemmFrames + f] = scale;
        total += sum;
      }
      ox[g * kGemmFrames + f] = total;
    }
}

AVX2 void affineCodesRows16Avx2(const uint32_t* words, int64_t wordsPerRow, int bits, int64_t cols, int64_t count, uint16_t* out,
                                int64_t prefetchWords) {
  const __m128i low = _mm_set1_epi8(0x0f);
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
  const int64_t rowWords = cols * bits / 32;
  for (int64_t r = 0; r < count; ++r) {
    const uint32_t* w = words + r * wordsPerRow;
    // The weights of the next piece are asked for now, so that they arrive while this one is multiplied.
    if (prefetchWords)
      for (int64_t i = 0; i < rowWords; i += 16) _mm_prefetch(reinterpret_cast<const char*>(w + prefetchWords + i), _MM_HINT_T1);
    uint16_t* o = out + r * cols;
    int64_t j = 0;
    if (bits == 4) {
      // Byte b holds code 2b in its low nibble and code 2b + 1 in its high one.
      for (; j + 32 <= cols; j += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j / 8));
        const __m128i lo = _mm_and_si128(v, low), hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + j), _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(lo, hi)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + j + 16), _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(lo, hi)));
      }
      const auto* rowBytes = reinterpret_cast<const uint8_t*>(w);
      for (; j < cols; ++j) o[j] = static_cast<uint16_t>((rowBytes[j / 2] >> (4 * (j % 2))) & 0xf);
    } else {
      const uint8_t* rb = bytes + r * wordsPerRow * 4;
      for (; j + 16 <= cols; j += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + j), _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + j))));
      for (; j < cols; ++j) o[j] = rb[j];
    }
  }
}

AVX2 void roundRowInt8Avx2(const float* x, int64_t cols, int groupSize, bool nibbleOrder, int8_t* coarse, int8_t* fine,
                           float* fineScales, float* sums) {
  for (int64_t g = 0; g < cols / groupSize; ++g)
    roundGroupWith(x + g * groupSize, groupSize, fineScales[g], sums[g], ByteCodes{coarse + g * groupSize, fine + g * groupSize});
  if (!nibbleOrder) return;
  // Each 16 bytes to their 8 even ones, then their 8 odd ones; the quarters
  // then gathered so that 64 codes are their 32 even ones, then their 32 odd ones.
  const __m256i split = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  for (int8_t* p : {coarse, fine})
    for (int64_t j = 0; j < cols; j += 64) {
      auto* v = reinterpret_cast<__m256i*>(p + j);
      const __m256i a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(v), split), 0xd8);
      const __m256i b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(v + 1), split), 0xd8);
      _mm256_storeu_si256(v, _mm256_permute2x128_si256(a, b, 0x20));
      _mm256_storeu_si256(v + 1, _mm256_permute2x128_si256(a, b, 0x31));
    }
}

namespace {

// acc += the unsigned bytes of w times the signed bytes of x, four to a lane:
// AVX-VNNI's one instruction.
AVX2 inline void dotBytes(__m256i& acc, __m256i w, __m256i x) { dpbusd256(acc, w, x); }

// Eight groups' scales (or biases) from group g on, as floats.
AVX2 inline __m256 eightOf(const void* values, bool bf16, int64_t g) {
  if (!bf16) return _mm256_loadu_ps(static_cast<const float*>(values) + g);
  const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(values) + g)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(h, 16));
}

// R rows' dot products with the input, group by group: `groupSums(j0, joined)`
// adds each row's integer sum of the group from code j0 on (in units of the
// fine scale) into joined. The group's scale times the input's fine scale,
// and the bias times the input's sum, are worked out eight groups at a time.
template <int R, typename GroupSums>
AVX2 inline void rowsDotGroups(Groups sb, int64_t groupsPerRow, int groupSize, int64_t cols, const float* fineScales, const float* sums,
                               const GroupSums& groupSums, float* out) {
  const int64_t groups = cols / groupSize;
  __m256 acc[R], biasAcc[R];
  float biasRest[R];
  for (int r = 0; r < R; ++r) acc[r] = biasAcc[r] = _mm256_setzero_ps(), biasRest[r] = 0;
  alignas(32) float scaled[R][8];
  for (int64_t g8 = 0; g8 < groups; g8 += 8) {
    const int64_t n = std::min<int64_t>(8, groups - g8);
    for (int r = 0; r < R; ++r) {
      const Groups row = sb + r * groupsPerRow;
      if (n == 8) {
        _mm256_store_ps(scaled[r], _mm256_mul_ps(eightOf(row.scales, row.bf16, g8), _mm256_loadu_ps(fineScales + g8)));
        biasAcc[r] = _mm256_fmadd_ps(eightOf(row.biases, row.bf16, g8), _mm256_loadu_ps(sums + g8), biasAcc[r]);
      } else {
        for (int64_t i = 0; i < n; ++i) {
          scaled[r][i] = row.scale(g8 + i) * fineScales[g8 + i];
          // Fused by hand: left to the compiler, one row alone and a pair of rows were contracted apart.
          biasRest[r] = std::fma(row.bias(g8 + i), sums[g8 + i], biasRest[r]);
        }
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      __m256i joined[R];
      for (int r = 0; r < R; ++r) joined[r] = _mm256_setzero_si256();
      groupSums((g8 + i) * groupSize, joined);
      for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(joined[r]), _mm256_broadcast_ss(&scaled[r][i]), acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) + hsum(biasAcc[r]) + biasRest[r];
}

// Without AVX-VNNI, R 4-bit rows against the input's two codes, a group of
// `Steps` times 64 codes (64 or 128) at a time. A step's maddubs pairs are at
// most 2 * 15 * 128 = 3840, so a group's (at most four per lane) add up in 16
// bits; the coarse and fine sums then join as 254 c + f in one madd each.
template <int R, int Steps>
struct Rows4 {
  const uint8_t* bytes;
  int64_t rowBytes;
  const int8_t* coarse;
  const int8_t* fine;
  AVX2 inline void operator()(int64_t j0, __m256i (&joined)[R]) const {
    const __m256i low = _mm256_set1_epi8(0x0f), steps = _mm256_set1_epi16(254), ones = _mm256_set1_epi16(1);
    __m256i c[R], f[R];
    for (int r = 0; r < R; ++r) c[r] = f[r] = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int st = 0; st < Steps; ++st) {
      const int64_t j = j0 + 64 * st;
      // A line a row every other step.
      if (((j / 64) & 1) == 0)
        for (int r = 0; r < R; ++r) fetchRowsAhead(bytes + r * rowBytes + j / 2, rowBytes);
      const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coarse + j));
      const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coarse + j + 32));
      const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fine + j));
      const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fine + j + 32));
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + r * rowBytes + j / 2));
        const __m256i w0 = _mm256_and_si256(v, low), w1 = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        c[r] = _mm256_add_epi16(c[r], _mm256_add_epi16(_mm256_maddubs_epi16(w0, c0), _mm256_maddubs_epi16(w1, c1)));
        f[r] = _mm256_add_epi16(f[r], _mm256_add_epi16(_mm256_maddubs_epi16(w0, f0), _mm256_maddubs_epi16(w1, f1)));
      }
    }
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r)
      joined[r] = _mm256_add_epi32(joined[r], _mm256_add_epi32(_mm256_madd_epi16(c[r], steps), _mm256_madd_epi16(f[r], ones)));
  }
};

// With AVX-VNNI, R packed rows against one input's two codes, a group of
// `Steps` times 64 codes at a time: 32 bytes of 4-bit codes hold the even
// codes in their low nibbles and the odd ones in their high nibbles, so a
// lane's four bytes are eight codes of one group, as maddubs then madd pair
// them without AVX-VNNI. The lanes' integer sums are therefore the same as
// Rows4's, and the float steps after them (rowsDotGroups) are shared, so both
// paths give the same outputs bit for bit.
template <int R, int Steps, int Bits>
struct RowsVnni {
  const uint8_t* bytes;
  int64_t rowBytes;
  const int8_t* coarse;
  const int8_t* fine;
  AVX2 inline void operator()(int64_t j0, __m256i (&joined)[R]) const {
    const __m256i low = _mm256_set1_epi8(0x0f);
    __m256i c[R], f[R];
    for (int r = 0; r < R; ++r) c[r] = f[r] = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int st = 0; st < Steps; ++st) {
      const int64_t j = j0 + 64 * st;
      const int64_t at = Bits == 4 ? j / 2 : j;
      // A line a row: every other step for 4-bit rows, every step for 8-bit ones.
      if (Bits == 8 || ((j / 64) & 1) == 0)
        for (int r = 0; r < R; ++r) fetchRowsAhead(bytes + r * rowBytes + at, rowBytes);
      const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coarse + j));
      const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coarse + j + 32));
      const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fine + j));
      const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fine + j + 32));
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        const auto* w = reinterpret_cast<const __m256i*>(bytes + r * rowBytes + at);
        __m256i w0, w1;
        if constexpr (Bits == 4) {
          const __m256i v = _mm256_loadu_si256(w);
          w0 = _mm256_and_si256(v, low), w1 = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        } else {
          w0 = _mm256_loadu_si256(w), w1 = _mm256_loadu_si256(w + 1);
        }
        dotBytes(c[r], w0, c0), dotBytes(c[r], w1, c1);
        dotBytes(f[r], w0, f0), dotBytes(f[r], w1, f1);
      }
    }
    // A lane holds at most 16 products of 255 by 127 a group, so 254 c + f stays far inside 32 bits.
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      // 254 c as 256 c - 2 c: two shifts for what a 32-bit multiply would take ten cycles for.
      const __m256i c254 = _mm256_sub_epi32(_mm256_slli_epi32(c[r], 8), _mm256_slli_epi32(c[r], 1));
      joined[r] = _mm256_add_epi32(joined[r], _mm256_add_epi32(c254, f[r]));
    }
  }
};

// Without AVX-VNNI, R 8-bit rows against the input as one 16-bit code each
// (254 c + f, as the many-frame products take it), a group of `Steps` times
// 32 codes at a time: the codes widened to 16 bits, madd multiplies them
// exactly, at most 2 * 255 * 32639 a lane, so a group's sums stay far inside 32 bits.
template <int R, int Steps>
struct Rows8 {
  const uint8_t* bytes;
  int64_t rowBytes;
  const int16_t* codes;
  AVX2 inline void operator()(int64_t j0, __m256i (&joined)[R]) const {
#pragma GCC unroll 4
    for (int st = 0; st < Steps; ++st) {
      const int64_t j = j0 + 32 * st;
      // A line a row every other step.
      if ((st & 1) == 0)
        for (int r = 0; r < R; ++r) fetchRowsAhead(bytes + r * rowBytes + j, rowBytes);
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + j));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + j + 16));
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        const auto* w = reinterpret_cast<const __m128i*>(bytes + r * rowBytes + j);
        const __m256i w0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(w)), w1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(w + 1));
        joined[r] = _mm256_add_epi32(joined[r], _mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1)));
      }
    }
  }
};

// `rows` rows Many at a time, then the rest one by one: `sums.template
// operator()<R>(r)` gives the group sums of R rows from row r on. Each row's
// sums are worked out alike whatever rows it goes with.
template <int Many, typename RowSums>
AVX2 void rowsInBlocks(Groups sb, int64_t groupsPerRow, int64_t rows, int groupSize, int64_t cols, const float* fineScales,
                       const float* sums, const RowSums& rowSums, float* out) {
  int64_t r = 0;
  for (; r + Many <= rows; r += Many)
    rowsDotGroups<Many>(sb + r * groupsPerRow, groupsPerRow, groupSize, cols, fineScales, sums, rowSums.template operator()<Many>(r),
                        out + r);
  for (; r < rows; ++r)
    rowsDotGroups<1>(sb + r * groupsPerRow, groupsPerRow, groupSize, cols, fineScales, sums, rowSums.template operator()<1>(r), out + r);
}

}  // namespace

void affineRowsDotInt8Avx2(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows, int bits,
                           int groupSize, int64_t cols, const int8_t* coarse, const int8_t* fine, const float* fineScales,
                           const float* sums, float* out, bool vnni) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
  const int64_t rowBytes = wordsPerRow * 4;
  // Affine groups that are whole steps are 64 or 128 codes.
  auto steps = [&]<int Steps>() {
    if (!vnni)  // 4-bit rows only: maddubs would saturate on 8-bit ones.
      return rowsInBlocks<2>(sb, groupsPerRow, rows, groupSize, cols, fineScales, sums,
                             [&]<int R>(int64_t r) { return Rows4<R, Steps>{bytes + r * rowBytes, rowBytes, coarse, fine}; }, out);
    if (bits == 4)
      return rowsInBlocks<2>(sb, groupsPerRow, rows, groupSize, cols, fineScales, sums,
                             [&]<int R>(int64_t r) { return RowsVnni<R, Steps, 4>{bytes + r * rowBytes, rowBytes, coarse, fine}; }, out);
    rowsInBlocks<2>(sb, groupsPerRow, rows, groupSize, cols, fineScales, sums,
                    [&]<int R>(int64_t r) { return RowsVnni<R, Steps, 8>{bytes + r * rowBytes, rowBytes, coarse, fine}; }, out);
  };
  return groupSize == 64 ? steps.template operator()<1>() : steps.template operator()<2>();
}

void roundRowInt16Avx2(const float* x, int64_t cols, int groupSize, int16_t* codes, float* fineScales, float* sums) {
  for (int64_t g = 0; g < cols / groupSize; ++g) roundGroup(x + g * groupSize, groupSize, codes + g * groupSize, fineScales[g], sums[g]);
}

void affine8RowsDotInt16Avx2(const uint32_t* words, int64_t wordsPerRow, Groups sb, int64_t groupsPerRow, int64_t rows, int groupSize,
                             int64_t cols, const int16_t* codes, const float* fineScales, const float* sums, float* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
  const int64_t rowBytes = wordsPerRow * 4;
  // Three rows at a time: with pairs of rows the compiler read the input's
  // codes (two bytes a value, twice the rows' one) again for each row's
  // multiplies; three rows keep most of them in registers, and one thread ran
  // about a sixth faster (its fastest of nine runs on Zen 3). Four rows ran
  // slower, out of registers.
  auto steps = [&]<int Steps>() {
    rowsInBlocks<3>(sb, groupsPerRow, rows, groupSize, cols, fineScales, sums,
                    [&]<int R>(int64_t r) { return Rows8<R, Steps>{bytes + r * rowBytes, rowBytes, codes}; }, out);
  };
  groupSize == 64 ? steps.template operator()<2>() : steps.template operator()<4>();
}

void panelTimesFramesInt16Avx2(const uint16_t* panel, int64_t ldp, int64_t rn, int64_t kc, Groups sb, int64_t groupsPerRow,
                               int groupSize, const uint32_t* packed, int64_t K, int64_t k0, int64_t T, float* y, int64_t ldy,
                               bool accumulate) {
  static constexpr Int16TileFn tiles[kRegisterRows] = {tileInt16<1>, tileInt16<2>, tileInt16<3>};
  const int64_t groups = kc / groupSize, g0 = k0 / groupSize, allGroups = K / groupSize, blocks = K / kInt8Block;
  const int64_t pairsPerStrip = K / 2 * kGemmFrames, strips = (T + kGemmFrames - 1) / kGemmFrames;
  const float* stripScales = reinterpret_cast<const float*>(packed + strips * pairsPerStrip);
  auto one = [&](int64_t r, int m, int64_t s, int64_t h, float* out) {
    const float* fs = stripScales + s * (blocks + allGroups) * kGemmFrames;
    const Int16Strip strip{packed + s * pairsPerStrip + (h / kHalf) * (K / 2) * kHalf + (k0 / 2) * kHalf,
                           fs + (k0 / kInt8Block) * kGemmFrames + h, fs + (blocks + g0) * kGemmFrames + h};
    if (m == kTileRows) return tileInt16Six(panel + r * ldp, ldp, sb + r * groupsPerRow, groupsPerRow, groups, groupSize, strip, out);
    for (int i = 0; i < m; i += kRegisterRows)
      tiles[std::min(kRegisterRows, m - i) - 1](panel + (r + i) * ldp, ldp, sb + (r + i) * groupsPerRow, groupsPerRow, groups, groupSize,
                                               strip, out + i * kHalf);
  };
  tilesOverFramesWith<kHalf, decltype(one), kTileRows, storeTileAvx2>(one, rn, T, y, ldy, accumulate);
}

void panelTimesFramesInt8Avx2(const uint8_t* panel, int64_t ldp, int64_t rn, int64_t kc, Groups sb, int64_t groupsPerRow, int groupSize,
                              const uint32_t* packed, int64_t K, int64_t k0, int64_t T, float* y, int64_t ldy, bool accumulate, bool vnni) {
  constexpr int kByteRows = 2;
  static constexpr Int8TileFn plain[kByteRows] = {tileInt8Avx2<1, false>, tileInt8Avx2<2, false>};
  static constexpr Int8TileFn fused[kByteRows] = {tileInt8Avx2<1, true>, tileInt8Avx2<2, true>};
  const Int8TileFn* tiles = vnni ? fused : plain;
  const int64_t groups = kc / groupSize, g0 = k0 / groupSize, allGroups = K / groupSize, blocks = K / kInt8Block;
  const int64_t quadsPerStrip = K / 4 * kGemmFrames, strips = (T + kGemmFrames - 1) / kGemmFrames;
  const float* stripScales = reinterpret_cast<const float*>(packed + strips * quadsPerStrip);
  auto one = [&](int64_t r, int m, int64_t s, int64_t h, float* out) {
    const float* fs = stripScales + s * (blocks + allGroups) * kGemmFrames;
    const Int16Strip strip{packed + s * quadsPerStrip + (k0 / 4) * kGemmFrames + h, fs + (k0 / kInt8Block) * kGemmFrames + h,
                           fs + (blocks + g0) * kGemmFrames + h};
    for (int i = 0; i < m; i += kByteRows)
      tiles[std::min(kByteRows, m - i) - 1](panel + (r + i) * ldp, ldp, sb + (r + i) * groupsPerRow, groupsPerRow, groups, groupSize, strip,
                                           out + i * kHalf);
  };
  tilesOverFramesWith<kHalf, decltype(one), kTileRows, storeTileAvx2>(one, rn, T, y, ldy, accumulate);
}

}  // namespace tensor::kernels::detail
