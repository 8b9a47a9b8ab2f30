#pragma once

#include <cstdint>

#include "Tensor/Quant.h"

// Products of float16 weight matrices with many frames (the encoder, the
// convolutions, the cross-attention keys): on processors with AVX-512 BF16
// the weights are turned into bf16 a cache-sized piece at a time and
// multiplied in bf16 pairs with f32 sums; everything else goes to
// kernels::linear.
namespace whisper {

// Whether linearHalf() with T frames rounds weights and frames to bf16.
bool halvesThroughBf16(const tensor::QuantWeight& W, int64_t T);

// y [T, W.rows] = x [T, W.cols] W^T + bias (bias may be null).
void linearHalf(const float* x, int64_t T, const tensor::QuantWeight& W, const float* bias, float* y);

}  // namespace whisper
