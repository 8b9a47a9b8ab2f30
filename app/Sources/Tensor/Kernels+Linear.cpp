// Linear layers: the products of inputs with a matrix's rows, whatever form
// the rows are stored in, dispatched to the kernels the path and the processor allow.
#include "Tensor/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "Tensor/Kernels+Paths.h"
#include "Tensor/KernelsAvx2Int8.h"
#include "Tensor/ThreadPool.h"

namespace tensor::kernels {
namespace {

using detail::affineFastPath;
// Packed weights whose codes can multiply 8-bit inputs directly: whole quads of columns per group, packing in ranges of whole groups.
bool int8Codes(const QuantWeight& W) {
  return vnniCpu() && affineFastPath(W) && W.quant->groupSize % 32 == 0 && 256 % W.quant->groupSize == 0;
}
// Whether Fast multiplies many inputs against bf16 weights in bf16 on this processor.
bool fastTakesBf16() { return cpuPrefersBf16Products() && currentPath.load(std::memory_order_relaxed) == Path::Fast; }
// Many inputs against packed weights in one 8-bit code a value: twice the products a cycle of bf16 pairs.
bool int8Products(const QuantWeight& W) { return int8Codes(W); }
// A decoding step's one input, or a short prompt's few, 64 codes at a time:
// bound by reading the weights, where one byte a code beats two of bf16.
bool int8Row(const QuantWeight& W) { return int8Codes(W) && W.quant->groupSize % 64 == 0; }
// AVX2's integer products in one instruction where the processor has AVX-VNNI (Fast takes it where AVX-512 is missing).
bool avxVnni() {
  static const bool has = detail::cpuHasAvxVnni();
  const Path p = currentPath.load(std::memory_order_relaxed);
  return has && (p == Path::Fast || p == Path::Avx2Vnni);
}
// The one input of a decoding step in 8-bit codes on AVX2: with AVX-VNNI; for
// 4-bit codes, whose pairs' products add up within maddubs's 16 bits; for
// 8-bit ones as one 16-bit code each, which madd multiplies exactly.
bool avx2Row(const QuantWeight& W) { return simd() && !avx512() && affineFastPath(W) && W.quant->groupSize % 64 == 0; }
// Up to this many inputs, rows whose codes multiply 8-bit inputs are streamed
// once against every input's codes. Each input costs its own multiplies, so
// from 9 inputs on the tile unit (whose cost is mostly packing the weights
// once) is faster.
constexpr int64_t kRowCodeInputs = 8;
bool int8Rows(const QuantWeight& W, int64_t T) {
  return T >= 1 && T <= kRowCodeInputs && (int8Row(W) || (T == 1 && avx2Row(W)));
}
// bf16 weights against many inputs in bf16 products, read where they lie: where Fast takes bf16 for
// packed weights too (AMX's tiles take them on the processors that have it), and on the bf16 path.
bool bf16WeightPairs(const QuantWeight& W) {
  return !W.quant && W.weight.dtype() == DType::BF16 && W.cols % 2 == 0 && avx512() && bf16Cpu() &&
         (currentPath.load(std::memory_order_relaxed) == Path::Avx512Bf16 || fastTakesBf16());
}
// Without AVX-512, packed weights' codes multiply the frames' two codes as one 16-bit code each.
bool avx2Int8Products(const QuantWeight& W) {
  return simd() && !avx512() && affineFastPath(W) && detail::avx2Int8Groups(W.quant->groupSize);
}

// Rows of a matrix as f32, with the float conversions vectorised where the processor allows.
void panelRows(const QuantWeight& W, int64_t row0, int64_t count, float* out) {
  const int64_t n = count * W.cols, start = row0 * W.cols;
  if (!W.quant && W.weight.dtype() == DType::BF16 && simd()) return detail::bf16ToFloatAvx2(W.weight.data<uint16_t>() + start, n, out);
  if (!W.quant && W.weight.dtype() == DType::F16 && f16c()) return detail::halfToFloatF16c(W.weight.data<uint16_t>() + start, n, out);
  dequantizeRows(W, row0, count, out);
}

}  // namespace

// ---------------------------------------------------------------- linear layers

namespace {

void linearReference(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0, int64_t r1) {
  const int64_t n = r1 - r0, cols = W.cols;
  std::vector<float> row(static_cast<size_t>(cols));
  for (int64_t r = 0; r < n; ++r) {
    dequantizeRows(W, r0 + r, 1, row.data());
    for (int64_t t = 0; t < T; ++t) {
      float s = dotScalar(x + t * cols, row.data(), cols);
      y[t * n + r] = s + (bias ? bias[r0 + r] : 0.0f);
    }
  }
}

bool bf16Groups(const QuantWeight& W) { return W.scales.dtype() == DType::BF16 && W.biases.dtype() == DType::BF16; }

}  // namespace

bool detail::affineFastPath(const QuantWeight& W) {
  return W.quant && W.quant->mode == QuantMode::Affine && (W.quant->bits == 4 || W.quant->bits == 8) &&
         (bf16Groups(W) || (W.scales32.defined() && W.biases32.defined()));
}

detail::Groups detail::groupsOf(const QuantWeight& W) {
  if (bf16Groups(W)) return {W.scales.data<uint16_t>(), W.biases.data<uint16_t>(), true};
  return {W.scales32.f32(), W.biases32.f32(), false};
}

detail::Groups detail::halfGroupsOf(const QuantWeight& W) {
  if (W.scales.dtype() == DType::F16 && W.biases.dtype() == DType::F16) return {W.scales.data<uint16_t>(), W.biases.data<uint16_t>(), false, true};
  return groupsOf(W);
}

namespace {

// One product's share of a job that several products of one input make: W's
// rows [r0, r1) into y [T, r1 - r0].
struct RowProduct {
  const QuantWeight* W;
  const float* bias;
  float* y;
  int64_t r0, r1;
};

template <class F>
void forEachRows(const RowProduct* products, size_t count, const F& rows) {
  // Counted on the stack: a decoding step makes many products, each one's own job.
  constexpr size_t kFew = 8;
  int64_t few[kFew];
  std::vector<int64_t> many(count > kFew ? count : 0);
  int64_t* counts = count > kFew ? many.data() : few;
  for (size_t i = 0; i < count; ++i) counts[i] = products[i].r1 - products[i].r0;
  detail::forRowsOf({counts, count}, [&](size_t i, int64_t b, int64_t e) { rows(products[i], b, e); });
}

// Few inputs (decoding): stream the packed rows once, every input against each
// row; products of one format (W's) share the input's preparation and one job.
void linearRows(const float* x, int64_t T, const RowProduct* products, size_t count) {
  const QuantWeight& W = *products[0].W;
  const int64_t cols = W.cols;
  if (int8Rows(W, T)) {
    // Few inputs in 8-bit codes against the weights' own codes.
    const bool wide = int8Row(W), vnni = avxVnni();
    const auto roundRow = wide ? detail::roundRowInt8 : detail::roundRowInt8Avx2;

    const int gs = W.quant->groupSize, bits = W.quant->bits;
    const int64_t groups = cols / gs, wpr = W.weight.dim(1);
    // AVX2 without AVX-VNNI takes one input against 8-bit rows as one 16-bit code a value.
    const bool codes16 = T == 1 && !wide && !vnni && bits == 8;
    thread_local std::vector<int8_t> coarse, fine;
    thread_local std::vector<int16_t> codes;
    thread_local std::vector<float> fineScales, sums;
    fineScales.resize(static_cast<size_t>(T * groups));
    sums.resize(static_cast<size_t>(T * groups));
    if (codes16) {
      codes.resize(static_cast<size_t>(cols));
      detail::roundRowInt16Avx2(x, cols, gs, codes.data(), fineScales.data(), sums.data());
    } else {
      coarse.resize(static_cast<size_t>(T * cols));
      fine.resize(static_cast<size_t>(T * cols));
      for (int64_t t = 0; t < T; ++t)
        roundRow(x + t * cols, cols, gs, bits == 4, coarse.data() + t * cols, fine.data() + t * cols, fineScales.data() + t * groups,
                 sums.data() + t * groups);
    }
    // The workers see this thread's buffers through plain pointers (a thread_local name means their own).
    const int8_t *c = coarse.data(), *f = fine.data();
    const int16_t* c16 = codes.data();
    const float *fs = fineScales.data(), *xs = sums.data();
    forEachRows(products, count, [&, c, f, c16, fs, xs](const RowProduct& p, int64_t b, int64_t e) {
      const QuantWeight& M = *p.W;
      const int64_t n = p.r1 - p.r0;
      float* y = p.y;
      const uint32_t* words = M.weight.data<uint32_t>() + (p.r0 + b) * wpr;
      const detail::Groups rowGroups = (wide ? detail::halfGroupsOf(M) : detail::groupsOf(M)) + (p.r0 + b) * groups;
      if (T > 1) detail::affineRowsDotInputsInt8(words, wpr, rowGroups, groups, e - b, bits, gs, cols, T, c, f, fs, xs, y + b, n);
      else if (wide) detail::affineRowsDotInt8(words, wpr, rowGroups, groups, e - b, bits, gs, cols, c, f, fs, xs, y + b);
      else if (codes16) detail::affine8RowsDotInt16Avx2(words, wpr, rowGroups, groups, e - b, gs, cols, c16, fs, xs, y + b);
      else detail::affineRowsDotInt8Avx2(words, wpr, rowGroups, groups, e - b, bits, gs, cols, c, f, fs, xs, y + b, vnni);
      if (p.bias)
        for (int64_t t = 0; t < T; ++t)
          for (int64_t r = b; r < e; ++r) y[t * n + r] += p.bias[p.r0 + r];
    });
    return;
  }
  const bool fused = simd() && affineFastPath(W);
  // 4-bit rows read their nibbles in bulk; the inputs are reordered once to match.
  const bool nibbles = fused && W.quant->bits == 4;
  const bool bytes512 = fused && W.quant->bits == 8 && avx512();
  std::vector<float> xperm, xsum;
  if (nibbles || bytes512) {
    const int64_t groups = cols / W.quant->groupSize;
    if (nibbles) xperm.resize(static_cast<size_t>(T * cols));
    xsum.resize(static_cast<size_t>(T * groups));
    for (int64_t t = 0; t < T; ++t) {
      if (nibbles) detail::permuteForNibbles(x + t * cols, cols, xperm.data() + t * cols);
      for (int64_t g = 0; g < groups; ++g) {
        float sum = 0;
        for (int64_t i = 0; i < W.quant->groupSize; ++i) sum += x[t * cols + g * W.quant->groupSize + i];
        xsum[static_cast<size_t>(t * groups + g)] = sum;
      }
    }
  }
  forEachRows(products, count, [&](const RowProduct& p, int64_t b, int64_t e) {
    const QuantWeight& M = *p.W;
    const int64_t n = p.r1 - p.r0;
    float* y = p.y;
    thread_local std::vector<float> row;
    if (!fused) row.resize(static_cast<size_t>(cols));
    // As the one-input rows: each thread fetches its rows ahead itself.
    const int64_t rowBytes = fused ? M.weight.dim(1) * 4 : 0;
    const auto* words = fused ? reinterpret_cast<const char*>(M.weight.data<uint32_t>()) : nullptr;
    for (int64_t r = b; r < e; ++r) {
      const int64_t wr = p.r0 + r;
      if (fused && wr + detail::kRowsAhead < M.rows)
        for (int64_t at = 0; at < rowBytes; at += 64) __builtin_prefetch(words + (wr + detail::kRowsAhead) * rowBytes + at, 0, 3);
      if (nibbles) {
        const int64_t groups = cols / M.quant->groupSize;
        auto kernel = avx512() ? detail::affine4RowDotPermutedAvx512 : detail::affine4RowDotPermutedAvx2;
        kernel(M.weight.data<uint32_t>() + wr * M.weight.dim(1), detail::groupsOf(M) + wr * groups,
               M.quant->groupSize, cols, xperm.data(), xsum.data(), T, y + r, n);
      } else if (bytes512) {
        const int64_t groups = cols / M.quant->groupSize;
        detail::affine8RowDotAvx512(M.weight.data<uint32_t>() + wr * M.weight.dim(1), detail::groupsOf(M) + wr * groups, M.quant->groupSize,
                                    cols, x, xsum.data(), T, y + r, n);
      } else if (fused) {
        const int64_t groups = cols / M.quant->groupSize;
        detail::affineRowDotAvx2(M.weight.data<uint32_t>() + wr * M.weight.dim(1), detail::groupsOf(M) + wr * groups, M.quant->bits,
                                 M.quant->groupSize, cols, x, cols, T, y + r, n);
      } else {
        const float* rp;
        if (!M.quant && M.weight.dtype() == DType::F32) {
          rp = M.weight.data<float>() + wr * cols;
        } else {
          panelRows(M, wr, 1, row.data());
          rp = row.data();
        }
        for (int64_t t = 0; t < T; ++t) y[t * n + r] = dot(x + t * cols, rp, cols);
      }
      if (p.bias)
        for (int64_t t = 0; t < T; ++t) y[t * n + r] += p.bias[wr];
    }
  });
}

void linearRows(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0, int64_t r1) {
  const RowProduct one{&W, bias, y, r0, r1};
  linearRows(x, T, &one, 1);
}

// Many inputs (the encoder, the prefill): dequantise a block of rows into a panel, multiply all inputs.
//
// With AVX2 or AVX-512 each thread takes its rows a few at a time and, on wide inputs,
// a column range at a time: the dequantised piece stays in the core's own
// cache while every frame strip passes over it, and one strip's column range
// fits beside it.
constexpr int64_t kPieceFloats = 64 * 1024;
// Many blocks per thread (down to two row tiles), so that a slow thread
// holds up little: with four a thread, a 5 s take's encoder took 7 % longer
// on a virtual machine's eight cores, a 30 s take's 10-18 %.
constexpr int kBlocksPerThread = 32;
constexpr int64_t kMaxColumnChunk = 1536;

void addBias(const float* bias, int64_t T, float* y, int64_t ldy, int64_t rn) {
  if (!bias) return;
  for (int64_t t = 0; t < T; ++t)
    for (int64_t r = 0; r < rn; ++r) y[t * ldy + r] += bias[r];
}

void panelsOwn(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0, int64_t n, int64_t block,
               bool silu) {
  const int64_t cols = W.cols;
  const int64_t strips = (T + detail::kGemmFrames - 1) / detail::kGemmFrames;
  const bool direct = !W.quant && W.weight.dtype() == DType::F32;
  const bool dequant = !direct && affineFastPath(W);
  // Packed weights multiply 8-bit frames where the processor has VNNI, else go through bf16 where it
  // multiplies pairs (group sizes are even).
  const bool int8 = dequant && int8Products(W);
  const bool densePairs = bf16WeightPairs(W);
  const bool pairs = (dequant && !int8 && bf16Cpu()) || densePairs;
  const bool wide = avx512();
  // Without AVX-512, packed weights multiply 8-bit frames: 4-bit codes in
  // maddubs's pairs, and with AVX-VNNI 8-bit ones too, as bytes; other
  // 8-bit codes in 16 bits, where maddubs's pairs would saturate.
  const bool avx2Ints = dequant && avx2Int8Products(W), vnni = avx2Ints && avxVnni();
  const bool bytes = avx2Ints && (W.quant->bits == 4 || vnni), int16 = avx2Ints && !bytes;
  auto dequantRows = wide ? detail::affineDequantRowsAvx512 : detail::affineDequantRowsAvx2;
  auto times = [wide, strips](const float* panel, int64_t ldp, int64_t rn, int64_t kc, const float* frames, int64_t K, int64_t k0, int64_t T,
                              float* out, int64_t ldo, bool accumulate) {
    if (wide) return detail::panelTimesFramesAvx512(panel, ldp, rn, kc, frames, K, k0, T, out, ldo, accumulate);
    detail::panelTimesStripsAvx2(panel, ldp, rn, kc, frames, K, k0, 0, strips, T, out, ldo, accumulate);
  };
  const int64_t groups = dequant ? cols / W.quant->groupSize : 0;
  // Frames as f32, bf16 pairs or (with their group scales and sums) 8-bit codes.
  Scratch packed(static_cast<size_t>(int8 || bytes ? detail::int8FrameWords(T, cols, W.quant->groupSize)
                                     : int16 ? detail::int16FrameWords(T, cols, W.quant->groupSize)
                                             : strips * detail::kGemmFrames * cols));
  auto* packedWords = reinterpret_cast<uint32_t*>(packed.data());
  // Reordered by strip and column range, so that short takes (one or two strips) still use every thread.
  constexpr int64_t kPackColumns = 256;
  const int64_t ranges = (cols + kPackColumns - 1) / kPackColumns;
  pool().parallelFor(strips * ranges, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t k0 = (i % ranges) * kPackColumns, k1 = std::min(cols, k0 + kPackColumns);
      if (int8) detail::packFramesInt8(x, T, cols, W.quant->groupSize, i / ranges, k0, k1, packedWords);
      else if (bytes) detail::packFramesInt8Avx2(x, T, cols, W.quant->groupSize, i / ranges, k0, k1, packedWords);
      else if (int16) detail::packFramesInt16Avx2(x, T, cols, W.quant->groupSize, i / ranges, k0, k1, packedWords);
      else if (pairs) detail::packFramesBf16(x, cols, T, cols, i / ranges, k0 / 2, k1 / 2, packedWords);
      else detail::packFrames(x, T, cols, i / ranges, k0, k1, packed.data());
    }
  });
  // Packed rows are dequantised a column range at a time; other weights whole rows at a time.
  // AVX2's 16-bit frame codes take twice the room of bytes: narrower ranges
  // keep a half strip's codes (16 frames x 512 columns, 32 KB) in the core's
  // first-level cache while the row tiles pass over them.
  int64_t kc = cols;
  const int64_t chunkCols = int16 ? 512 : kMaxColumnChunk;
  if (dequant && cols > chunkCols) {
    const int64_t g = W.quant->groupSize, chunks = (cols + chunkCols - 1) / chunkCols;
    kc = ((cols + chunks - 1) / chunks + g - 1) / g * g;
  }
  const int64_t sub = std::max<int64_t>(6, (kPieceFloats / kc) / 6 * 6);
  const int64_t blocks = (n + block - 1) / block;
  pool().parallelFor(blocks, 1, [&](int64_t b, int64_t e) {
    thread_local std::vector<float> panel;
    thread_local std::vector<uint16_t> panelPairs;
    thread_local std::vector<uint8_t> panelCodes;
    // Each block's sums gather in rows of their own before they go to y:
    // y's frames lie a whole output row apart, often a multiple of 4 KB,
    // so every frame of a tile would fall on the same few cache sets.
    thread_local std::vector<float> staged;
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t rb = blk * block, rn = std::min(block, n - rb);
      int64_t lds = (rn + 15) / 16 * 16;
      if (lds % 1024 == 0) lds += 16;
      if (staged.size() < static_cast<size_t>(T * lds)) staged.resize(static_cast<size_t>(T * lds));
      for (int64_t s0 = 0; s0 < rn; s0 += sub) {
        const int64_t sn = std::min(sub, rn - s0), row = r0 + rb + s0;
        float* yp = staged.data() + s0;
        if (densePairs) {
          detail::panelTimesFramesBf16(W.weight.data<uint16_t>() + row * cols, cols, sn, cols, packedWords, cols, 0, T, yp, lds, false);
          continue;
        }
        if (!dequant) {
          const float* p;
          if (direct) {
            p = W.weight.data<float>() + row * cols;
          } else {
            panel.resize(static_cast<size_t>(sn * cols));
            panelRows(W, row, sn, panel.data());
            p = panel.data();
          }
          times(p, cols, sn, cols, packed.data(), cols, 0, T, yp, lds, false);
          continue;
        }
        if (int8 || bytes) panelCodes.resize(static_cast<size_t>(sn * kc));
        else if (pairs || int16) panelPairs.resize(static_cast<size_t>(sn * kc));
        else panel.resize(static_cast<size_t>(sn * kc));
        const int bits = W.quant->bits;
        const int64_t gs = W.quant->groupSize, wpr = W.weight.dim(1);
        for (int64_t k0 = 0; k0 < cols; k0 += kc) {
          const int64_t kn = std::min(kc, cols - k0);
          const int64_t offset = k0 * bits / 32;
          // The piece after this one: the next column range of these rows, or the next rows from their start.
          int64_t ahead = 0;
          if (k0 + kc < cols) ahead = kc * bits / 32;
          else if (s0 + sub < rn) ahead = sn * wpr - offset;
          const uint32_t* words = W.weight.data<uint32_t>() + row * wpr + offset;
          const detail::Groups rowGroups = detail::groupsOf(W) + (row * groups + k0 / gs);
          if (int8 || bytes) {
            // 8-bit codes are bytes already; 4-bit ones are widened to bytes first.
            const uint8_t* codes = reinterpret_cast<const uint8_t*>(words);
            int64_t ldc = wpr * 4;
            if (bits == 4) {
              detail::affine4CodesRows(words, wpr, kn, sn, panelCodes.data(), ahead);
              codes = panelCodes.data();
              ldc = kn;
            }
            if (int8)
              detail::panelTimesFramesInt8(codes, ldc, sn, kn, rowGroups, groups, static_cast<int>(gs), packedWords, cols, k0, T, yp, lds,
                                           k0 > 0);
            else
              detail::panelTimesFramesInt8Avx2(codes, ldc, sn, kn, rowGroups, groups, static_cast<int>(gs), packedWords, cols, k0, T, yp,
                                               lds, k0 > 0, vnni);
          } else if (int16) {
            detail::affineCodesRows16Avx2(words, wpr, bits, kn, sn, panelPairs.data(), ahead);
            detail::panelTimesFramesInt16Avx2(panelPairs.data(), kn, sn, kn, rowGroups, groups, static_cast<int>(gs), packedWords, cols, k0,
                                              T, yp, lds, k0 > 0);
          } else if (pairs) {
            detail::affineDequantRowsBf16(words, wpr, rowGroups, groups, bits, static_cast<int>(gs), kn, sn, panelPairs.data(), ahead);
            detail::panelTimesFramesBf16(panelPairs.data(), kn, sn, kn, packedWords, cols, k0, T, yp, lds, k0 > 0);
          } else {
            dequantRows(words, wpr, rowGroups, groups, bits, static_cast<int>(gs), kn, sn, panel.data(), ahead);
            times(panel.data(), kn, sn, kn, packed.data(), cols, k0, T, yp, lds, k0 > 0);
          }
        }
      }
      const float* bb = bias ? bias + r0 + rb : nullptr;
      (wide ? detail::finishRowsAvx512 : detail::finishRowsAvx2)(staged.data(), lds, T, rn, bb, silu, y + rb, n);
    }
  }, kBlocksPerThread);
}

// Float weights against many frames on AVX2. The work is cut into pieces of
// a panel of rows by a range of frame strips: every piece of a panel reads
// all the frames' columns once, so panels of many rows read the frames
// (7.7 MB for a 30 s window at 1280 columns, from the shared cache) few
// times, and the strip ranges still give every thread several pieces. Rows
// wider than a column range are taken a range at a time, each range's sums
// added to the last; bias and silu follow on the piece's outputs.
void panelsFloatAvx2(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0, int64_t n, bool silu) {
  const int64_t cols = W.cols, strips = (T + detail::kGemmFrames - 1) / detail::kGemmFrames;
  Scratch packed(static_cast<size_t>(strips * detail::kGemmFrames * cols));
  constexpr int64_t kPackColumns = 256;
  const int64_t ranges = (cols + kPackColumns - 1) / kPackColumns;
  pool().parallelFor(strips * ranges, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t k0 = (i % ranges) * kPackColumns;
      detail::packFrames(x, T, cols, i / ranges, k0, std::min(cols, k0 + kPackColumns), packed.data());
    }
  });
  const int64_t chunks = (cols + kMaxColumnChunk - 1) / kMaxColumnChunk;
  const int64_t kc = std::min(cols, ((cols + chunks - 1) / chunks + 7) / 8 * 8);
  constexpr int64_t kSix = 6;  // the tiles' rows
  const int64_t blockRows = std::clamp<int64_t>(kPieceFloats / kc / kSix * kSix, kSix, 8 * kSix);
  const int64_t rowBlocks = (n + blockRows - 1) / blockRows;
  const int64_t stripRanges = std::clamp<int64_t>((8 * pool().threads() + rowBlocks - 1) / rowBlocks, 1, strips);
  const int64_t stripsPerRange = (strips + stripRanges - 1) / stripRanges;
  const int64_t pieces = rowBlocks * ((strips + stripsPerRange - 1) / stripsPerRange);
  const bool direct = W.weight.dtype() == DType::F32;
  // A thread's pieces follow one another row block by row block, so that a
  // thread converts each block once, all its column ranges: the call and the
  // block its panel holds.
  static std::atomic<uint64_t> calls{0};
  const uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  pool().parallelFor(pieces, 1, [&](int64_t b, int64_t e) {
    thread_local std::vector<float> panel;
    thread_local std::pair<uint64_t, int64_t> held{0, -1};
    for (int64_t piece = b; piece < e; ++piece) {
      const int64_t rb = (piece / (pieces / rowBlocks)) * blockRows, rn = std::min(blockRows, n - rb);
      const int64_t s0 = (piece % (pieces / rowBlocks)) * stripsPerRange, s1 = std::min(strips, s0 + stripsPerRange);
      const int64_t row = r0 + rb;
      const bool fresh = !direct && held != std::pair<uint64_t, int64_t>{call, rb};
      if (fresh) {
        held = {call, rb};
        panel.resize(static_cast<size_t>(rn * cols));
      }
      for (int64_t k0 = 0; k0 < cols; k0 += kc) {
        const int64_t kn = std::min(kc, cols - k0);
        const float* p = direct ? W.weight.data<float>() + row * cols + k0 : panel.data() + rn * k0;
        if (fresh) {
          thread_local std::vector<float> rows, whole;
          rows.resize(static_cast<size_t>(kSix * kn));
          const bool sixteen = W.weight.dtype() == DType::F16 || W.weight.dtype() == DType::BF16;
          const uint16_t* halves = sixteen ? W.weight.data<uint16_t>() + row * cols + k0 : nullptr;
          // Six rows at a time, each converted, then laid column by column.
          for (int64_t r = 0; r < rn; r += kSix) {
            const int64_t m = std::min<int64_t>(kSix, rn - r);
            for (int64_t i = 0; i < m; ++i) {
              float* to = rows.data() + i * kn;
              if (W.weight.dtype() == DType::F16 && f16c()) detail::halfToFloatF16c(halves + (r + i) * cols, kn, to);
              else if (W.weight.dtype() == DType::BF16) detail::bf16ToFloatAvx2(halves + (r + i) * cols, kn, to);
              else {
                whole.resize(static_cast<size_t>(cols));
                dequantizeRows(W, row + r + i, 1, whole.data());
                std::copy(whole.begin() + k0, whole.begin() + k0 + kn, to);
              }
            }
            float* sixes = panel.data() + rn * k0 + r * kn;
            for (int64_t k = 0; k < kn; ++k)
              for (int64_t i = 0; i < m; ++i) sixes[k * m + i] = rows[static_cast<size_t>(i * kn + k)];
          }
        }
        detail::panelTimesStripsAvx2(p, direct ? cols : detail::kRowsInSixes, rn, kn, packed.data(), cols, k0, s0, s1, T, y + rb, n, k0 > 0);
      }
      const int64_t t0 = s0 * detail::kGemmFrames, t1 = std::min(T, s1 * detail::kGemmFrames);
      if (bias || silu)
        detail::finishRowsAvx2(y + t0 * n + rb, n, t1 - t0, rn, bias ? bias + row : nullptr, silu, y + t0 * n + rb, n);
    }
  }, kBlocksPerThread);
}

// `silu` (AVX2 only): each block's outputs go through silu as soon as they are written.
void linearPanels(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t r0, int64_t r1,
                  bool silu = false) {
  const int64_t n = r1 - r0, cols = W.cols;
  if (simd()) {
    if (!W.quant && !avx512()) return panelsFloatAvx2(x, T, W, bias, y, r0, n, silu);
    const int64_t perThread = (n + kBlocksPerThread * pool().threads() - 1) / (kBlocksPerThread * pool().threads());
    return panelsOwn(x, T, W, bias, y, r0, n, std::max<int64_t>(12, (perThread + 5) / 6 * 6), silu);
  }
  // Without AVX2, OpenBLAS multiplies: about two blocks per thread, each panel small enough to stay in cache.
  const bool direct = !W.quant && W.weight.dtype() == DType::F32;
  const int64_t perThread = (n + 2 * pool().threads() - 1) / (2 * pool().threads());
  const int64_t cacheRows = std::max<int64_t>(16, (512 * 1024) / std::max<int64_t>(cols, 1));
  const int64_t block = std::clamp<int64_t>((perThread + 7) / 8 * 8, 16, std::min<int64_t>(cacheRows, 512));
  const int64_t blocks = (n + block - 1) / block;
  pool().parallelFor(blocks, 1, [&](int64_t b, int64_t e) {
    thread_local std::vector<float> panel;
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t rb = blk * block, rn = std::min(block, n - rb);
      const float* p;
      if (direct) {
        p = W.weight.data<float>() + (r0 + rb) * cols;
      } else {
        panel.resize(static_cast<size_t>(rn * cols));
        panelRows(W, r0 + rb, rn, panel.data());
        p = panel.data();
      }
      blasSingleThreaded();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(T), static_cast<int>(rn), static_cast<int>(cols), 1.0f, x,
                  static_cast<int>(cols), p, static_cast<int>(cols), 0.0f, y + rb, static_cast<int>(n));
      addBias(bias ? bias + r0 + rb : nullptr, T, y + rb, n, rn);
    }
  });
}

}  // namespace

// Up to this many inputs the packed rows are streamed once per product; more go through panels.
constexpr int64_t kRowInputs = 8;

// Many inputs against bf16 or packed affine weights go to the tile unit; the
// Fast path alone takes it, so that the others keep their own kernels tested.
namespace {
bool onTiles(const QuantWeight& W, int64_t T) {
  return T > kRowInputs && !int8Rows(W, T) && ((!W.quant && W.weight.dtype() == DType::BF16) || affineFastPath(W)) && W.rows % 32 == 0 &&
         W.cols % 32 == 0 && currentPath.load(std::memory_order_relaxed) == Path::Fast && detail::amxUsable();
}
}  // namespace

bool roundsToInt8(const QuantWeight& W, int64_t T) { return int8Rows(W, T); }
bool roundsToInt8Blocks(const QuantWeight& W, int64_t T) {
  return T > kRowInputs && !int8Rows(W, T) && (int8Products(W) || avx2Int8Products(W)) && !onTiles(W, T);
}
bool roundsToBf16(const QuantWeight& W, int64_t T) {
  return (T > kRowInputs && avx512() && bf16Cpu() && affineFastPath(W) && !roundsToInt8(W, T) && !roundsToInt8Blocks(W, T)) ||
         (T > kRowInputs && bf16WeightPairs(W)) || onTiles(W, T);
}

void linear(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y, int64_t rowBegin, int64_t rowEnd) {
  if (rowEnd < 0) rowEnd = W.rows;
  if (rowBegin < 0 || rowEnd > W.rows || rowBegin > rowEnd) throw Error("linear: row range out of bounds");
  if (T <= 0 || rowEnd == rowBegin) return;
  if (!fast()) return linearReference(x, T, W, bias, y, rowBegin, rowEnd);
  if (T <= kRowInputs || int8Rows(W, T)) return linearRows(x, T, W, bias, y, rowBegin, rowEnd);
  if (onTiles(W, T)) {
    if (rowBegin % 32 == 0 && rowEnd % 32 == 0) return detail::linearTiles(x, T, W, bias, y, rowBegin, rowEnd);
    // A slice off the tiles' rows: the whole tiles around it, so that it rounds as the rest of the matrix.
    const int64_t a0 = rowBegin / 32 * 32, a1 = (rowEnd + 31) / 32 * 32, m = a1 - a0, n = rowEnd - rowBegin;
    std::vector<float> all(static_cast<size_t>(T * m));
    detail::linearTiles(x, T, W, bias, all.data(), a0, a1);
    for (int64_t t = 0; t < T; ++t) std::memcpy(y + t * n, all.data() + t * m + (rowBegin - a0), sizeof(float) * static_cast<size_t>(n));
    return;
  }
  linearPanels(x, T, W, bias, y, rowBegin, rowEnd);
}

void detail::forRowsOf(std::span<const int64_t> counts, const std::function<void(size_t, int64_t, int64_t)>& rows) {
  int64_t total = 0;
  for (int64_t n : counts) total += n;
  // Each piece takes its part of every matrix it overlaps.
  pool().parallelFor(total, 16, [&](int64_t b, int64_t e) {
    int64_t first = 0;
    for (size_t i = 0; i < counts.size() && first < e; ++i) {
      const int64_t lo = std::max(b, first), hi = std::min(e, first + counts[i]);
      if (lo < hi) rows(i, lo - first, hi - first);
      first += counts[i];
    }
  });
}

namespace {
// Whether two matrices' rows take an input the same way: one format, one width.
bool sameForm(const QuantWeight& a, const QuantWeight& b) {
  if (a.cols != b.cols || a.quantized() != b.quantized() || a.weight.dtype() != b.weight.dtype()) return false;
  if (!a.quantized()) return true;
  return a.quant->bits == b.quant->bits && a.quant->groupSize == b.quant->groupSize && a.quant->mode == b.quant->mode &&
         a.scales.dtype() == b.scales.dtype() && a.biases.dtype() == b.biases.dtype() && affineFastPath(a) == affineFastPath(b);
}
}  // namespace

void linearSeveral(const float* x, int64_t T, std::span<const Product> products) {
  if (products.empty() || T <= 0) return;
  bool together = fast() && (T <= kRowInputs || int8Rows(*products[0].W, T));
  for (const Product& p : products) together = together && sameForm(*p.W, *products[0].W) && int8Rows(*p.W, T) == int8Rows(*products[0].W, T);
  if (!together) {
    for (const Product& p : products) linear(x, T, *p.W, p.bias, p.y);
    return;
  }
  std::vector<RowProduct> rows;
  for (const Product& p : products) rows.push_back({p.W, p.bias, p.y, 0, p.W->rows});
  linearRows(x, T, rows.data(), rows.size());
}

void linearThenSilu(const float* x, int64_t T, const QuantWeight& W, const float* bias, float* y) {
  if (fast() && T > kRowInputs && !int8Rows(W, T)) {
    if (onTiles(W, T)) return detail::linearTiles(x, T, W, bias, y, 0, W.rows, true);
    if (simd()) return linearPanels(x, T, W, bias, y, 0, W.rows, true);
  }
  linear(x, T, W, bias, y);
  silu(y, T * W.rows);
}

void embedding(const QuantWeight& W, const int32_t* ids, int64_t count, float* out) {
  for (int64_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= W.rows) throw Error("embedding: id " + std::to_string(ids[i]) + " outside 0.." + std::to_string(W.rows - 1));
    dequantizeRows(W, ids[i], 1, out + i * W.cols);
  }
}

}  // namespace tensor::kernels
