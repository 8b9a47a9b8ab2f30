/*
 * Fills tensors with reproducible random values for the benchmarks, and makes a synthetic sound
 * signal. Values depend on the state of the generator passed in, which each call advances as it
 * draws.
 */
#include "RandomWeights.h"

#include <cmath>

namespace bench {

using tensor::Tensor;

namespace {

uint16_t toHalfWord(float v, tensor::DType type) { return type == tensor::DType::BF16 ? tensor::floatToBf16(v) : tensor::floatToHalf(v); }

}  // namespace

void writePackedWeight(tensor::TensorMap& weights, const std::string& name, const std::string& base, int64_t rows, int64_t cols, int bits,
                       int64_t group, tensor::DType scaleType, Rng& rng) {
  // Codes sit side by side in 32-bit words: 1280 columns at 4 bits take 160 words a row. Any bit
  // pattern is a valid code, so random words will do.
  Tensor packed({rows, cols * bits / 32}, tensor::DType::U32);
  auto* words = packed.data<uint32_t>();
  for (int64_t i = 0; i < packed.size(); ++i) words[i] = static_cast<uint32_t>(rng.next());
  Tensor scales({rows, cols / group}, scaleType), biases({rows, cols / group}, scaleType);
  const float levels = static_cast<float>((1 << bits) - 1);
  // Spreads the codes evenly over plus or minus sqrt(3/cols), a variance of about 1/cols. With
  // 1280 columns and 4 bits, codes 0 to 15 span about -0.048 to 0.048, the bias being the lower
  // end.
  const float scale = 2.0f * std::sqrt(3.0f / static_cast<float>(cols)) / levels;
  for (int64_t i = 0; i < scales.size(); ++i) {
    scales.data<uint16_t>()[i] = toHalfWord(scale, scaleType);
    biases.data<uint16_t>()[i] = toHalfWord(-scale * levels / 2, scaleType);
  }
  weights[name] = packed;
  weights[base + ".scales"] = scales;
  weights[base + ".biases"] = biases;
}

Tensor randomTensor(const tensor::Shape& shape, tensor::DType type, bool ones, Rng& rng) {
  Tensor t(shape, type);
  // Values per entry of the first dimension; dividing by its root keeps sums over many inputs near
  // unit size.
  const float fan = shape.size() > 1 ? static_cast<float>(t.size() / shape[0]) : 1.0f;
  for (int64_t i = 0; i < t.size(); ++i) {
    const float v = ones ? 1.0f : (shape.size() > 1 ? rng.normal() / std::sqrt(fan) : 0.01f * rng.normal());
    t.data<uint16_t>()[i] = toHalfWord(v, type);
  }
  return t;
}

std::vector<float> speechLike(size_t n) {
  std::vector<float> x(n);
  Rng rng{12345};
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.1f * std::sin(0.02f * static_cast<float>(i) * (1.0f + 0.3f * std::sin(1e-4f * static_cast<float>(i)))) + 0.01f * rng.normal();
  return x;
}

}  // namespace bench
