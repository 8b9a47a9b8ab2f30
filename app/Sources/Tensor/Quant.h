#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Tensor/Tensor.h"

// Quantised weight formats. A weight [out, in] is split along `in` into groups;
// its codes are packed as a little-endian bit stream per row (code j of a row
// in bits [j*bits, (j+1)*bits)) and stored as U32 [out, in*bits/32].
//   affine: w = scale * q + bias, scales and biases [out, in/group] in the
//           weight's float type, 2..8 bits.
//   mxfp4:  E2M1 codes, groups of 32, E8M0 scales (U8), no biases.
//   mxfp8:  E4M3 codes, groups of 32, E8M0 scales (U8), no biases.
//   nvfp4:  E2M1 codes, groups of 16, E4M3 scales (U8), no biases.
namespace tensor {

enum class QuantMode { Affine, MxFp4, MxFp8, NvFp4 };

std::optional<QuantMode> parseQuantMode(const std::string& text);
const char* quantModeName(QuantMode mode);

struct QuantParams {
  int groupSize = 64;
  int bits = 4;
  QuantMode mode = QuantMode::Affine;
};

// Throws Error when the combination is not one this library runs.
void checkQuantParams(const QuantParams& params);

// Code tables, exact.
float e2m1Value(uint8_t code);   // 4-bit: sign, 2 exponent bits, 1 mantissa bit
float e4m3Value(uint8_t code);   // 8-bit "fn": bias 7, no infinities, 0x7f/0xff NaN
float e8m0Value(uint8_t code);   // 2^(code-127), 0xff NaN

// A quantised (or float) matrix as the kernels read it. For a float matrix
// only `weight` is set (F32, F16 or BF16, [out, in]).
struct QuantWeight {
  Tensor weight;
  Tensor scales;
  Tensor biases;               // affine only
  std::optional<QuantParams> quant;
  int64_t rows = 0;            // out
  int64_t cols = 0;            // in (unpacked)

  static QuantWeight dense(Tensor w);
  static QuantWeight packed(Tensor w, Tensor scales, Tensor biases, QuantParams params);
  bool quantized() const { return quant.has_value(); }
  // Checks dtypes and companion shapes; throws Error naming `name`.
  void validate(const std::string& name) const;
  // Affine scales and biases in f32 for the fast kernels (small: one pair per group).
  void prepare();
  Tensor scales32, biases32;
};

// Quantises a float matrix [out, in] (any float dtype). Scales and biases are
// written in `scaleType` for affine (F32/F16/BF16).
QuantWeight quantize(const Tensor& w, const QuantParams& params, DType scaleType = DType::F32);

// The matrix's even columns and its odd ones, as two matrices [out, in / 2]
// of the same format (affine groups halved, each half keeping its group's
// scale and bias, which the halves share with `w`); nothing when the format
// does not split that way (mx and nv codes, halved groups it does not take).
std::optional<std::pair<QuantWeight, QuantWeight>> evenAndOddColumns(const QuantWeight& w);

// Rows [row0, row0+count) of the matrix as f32, into out[count * cols].
void dequantizeRows(const QuantWeight& w, int64_t row0, int64_t count, float* out);
// The whole matrix in f32 (tests and references only).
Tensor dequantize(const QuantWeight& w);

}  // namespace tensor
