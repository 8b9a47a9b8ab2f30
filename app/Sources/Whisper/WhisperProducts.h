#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Tensor/Kernels.h"
#include "Tensor/Quant.h"

// Products of float16 weight matrices with many frames (the encoder, the
// convolutions, the cross-attention keys): on processors with AMX or AVX-512
// BF16 the weights are turned into bf16 a cache-sized piece at a time and
// multiplied in bf16 with f32 sums (packed affine weights too, dequantised a
// piece at a time, where kernels::linear would multiply them in bf16); with
// few frames float16 rows are widened in registers; everything else goes to
// kernels::linear.
namespace whisper {

// Whether linearHalf() with T frames rounds weights and frames to bf16.
bool halvesThroughBf16(const tensor::QuantWeight& W, int64_t T);

// y [T, W.rows] = x [T, W.cols] W^T + bias (bias may be null).
void linearHalf(const float* x, int64_t T, const tensor::QuantWeight& W, const float* bias, float* y);
// One of several products of the same frames: y = (or, accumulating, y +=)
// x W^T + bias, through gelu() first where `gelu` is set.
struct Product {
  const tensor::QuantWeight* W;
  const float* bias;
  float* y;
  bool accumulate = false;
  bool gelu = false;
};
// The products as linearHalf gives them, each to its own y: where all of them
// go in bf16 pieces the frames are packed once and every product's rows are
// shared out in one parallel region (a hand-off and a packing each, fewer);
// with few frames, where all of them stream float16 rows or all are packed
// matrices of one form, their rows go to the threads in one job as well.
void linearHalf(const float* x, int64_t T, std::span<const Product> products);
// The same with frame t's values at x + t * ldx (ldx at least the columns;
// frames may overlap), as a convolution reads its windows.
void linearHalf(const float* x, int64_t ldx, int64_t T, std::span<const Product> products);

// x = 0.5 x (1 + erf(x / sqrt 2)), shared over the threads when long; with a
// vectorised erf off the reference path where the processor has AVX2 (within 3e-6 of the exact activation).
void gelu(float* x, int64_t n);

// Attention of T frames over themselves without a mask: rows of q, k, v and
// out have stride ld and heads of hd columns. On AMX tiles (bf16 products,
// f32 sums and softmax) where the processor has them.
void selfAttention(const float* q, const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, float* out);
// y = e^x for x <= 0 as the attention in bf16 pairs takes it for its
// weights: cheaper than the activation's, as the weights keep 8 bits once
// rounded. Within 1e-4 of e^x (relative) down to -87, where floats stop
// being normal, and at most 2^-125 below; std::exp on processors without AVX-512 BF16.
void attentionExp(const float* x, int64_t n, float* y);

// A window's encoder frames as every decoding step's cross-attention reads
// them: keys and values rounded to float16 (the f32 ones were 61 MB a step
// for Turbo's four blocks, more than its 4-bit weights), each head's keys in
// blocks of 16 frames stored dimension by dimension ([hd][16]), so that a
// block's 16 scores come out of one vector's products with no sums across
// lanes, and its values frame by frame ([frames][hd]).
struct FrameKeys {
  static constexpr int64_t kBlock = 16;
  // [heads][padded / 16][hd][16] and [heads][padded][hd], padding zero; in
  // the room the thread keeps, as every window's cache is made afresh.
  std::vector<uint16_t, tensor::UnzeroedKeptAllocator<uint16_t>> keys, values;
  int64_t frames = 0, heads = 0, hd = 0;
  int64_t padded() const { return (frames + kBlock - 1) / kBlock * kBlock; }
};

// k and v [T, heads * hd] (row stride ld) into `out`.
void packFrameKeys(const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, FrameKeys& out);

// out [heads * hd] = softmax(q k^T * scale) v of one query row q [heads * hd]
// over the frames, every head's frames shared over the threads in pieces
// whose partial softmaxes are joined afterwards.
void attendFrames(const float* q, const FrameKeys& kv, float scale, float* out);

}  // namespace whisper
