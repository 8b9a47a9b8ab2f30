#pragma once

// Seeded random weights and audio for the benchmarks' full-size model folders:
// the numbers only have to be of the right size and scale, not trained.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace bench {

// xorshift64; `normal` is a sum of uniforms, close enough for weights.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  float normal() {
    float a = 0;
    for (int i = 0; i < 4; ++i) a += static_cast<float>(next() >> 40) / static_cast<float>(1 << 24);
    return (a - 2.0f) * 1.7320508f;
  }
};

// Stores a rows × cols linear layer as random packed affine words of `bits`
// under `name`, with scales and biases per `group` columns under `base`
// ".scales" and ".biases", in `scaleType` (BF16 or F16), scaled so that the
// layer keeps its input's size.
void writePackedWeight(tensor::TensorMap& weights, const std::string& name, const std::string& base, int64_t rows, int64_t cols, int bits,
                       int64_t group, tensor::DType scaleType, Rng& rng);

// A tensor of `shape` in `type` (BF16 or F16): all ones when `ones`, else a
// matrix scaled by its fan-in or a vector of small values.
tensor::Tensor randomTensor(const tensor::Shape& shape, tensor::DType type, bool ones, Rng& rng);

// `n` samples of a voiced, slowly gliding tone with a little noise.
std::vector<float> speechLike(size_t n);

}  // namespace bench
