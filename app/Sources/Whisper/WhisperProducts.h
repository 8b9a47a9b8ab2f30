#pragma once

#include <cstdint>
#include <span>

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
// shared out in one parallel region (a hand-off and a packing each, fewer).
void linearHalf(const float* x, int64_t T, std::span<const Product> products);

// x = 0.5 x (1 + erf(x / sqrt 2)), shared over the threads when long; with a
// vectorised erf on the fast path (within 3e-6 of the exact activation).
void gelu(float* x, int64_t n);

// Attention of T frames over themselves without a mask: rows of q, k, v and
// out have stride ld and heads of hd columns. On AMX tiles (bf16 products,
// f32 sums and softmax) where the processor has them.
void selfAttention(const float* q, const float* k, const float* v, int64_t ld, int64_t T, int64_t heads, int64_t hd, float* out);

}  // namespace whisper
