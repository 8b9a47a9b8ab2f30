#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>

#include "Tensor/Kernels.h"
#include "Tensor/KernelsAvx2Int8.h"
#include "Tensor/Quant.h"
#include "Tensor/ThreadPool.h"

using namespace tensor;

namespace {

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

Tensor randomMatrix(int64_t rows, int64_t cols, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, scale);
  Tensor t({rows, cols});
  for (int64_t i = 0; i < t.size(); ++i) t.f32()[i] = d(gen);
  return t;
}

// What linear() should give on the current path with the weights `q`, W (its
// values) dequantised first: the product in double, or, where the path rounds
// both sides to bf16, the product of the rounded values, or, where it rounds
// the inputs to 8-bit codes per group of columns, the product with the values
// of those codes; with the tolerance of each (f32 sums of rounded values
// stray by a little of the sum of magnitudes, plus a rounding step here or
// there of one term).
struct Expected {
  std::vector<float> y, tol;
};

// The input rounding of the 8-bit integer products (see kernels::roundsToInt8).
std::vector<float> int8Values(const std::vector<float>& x, int64_t T, int64_t cols, int groupSize) {
  std::vector<float> out(x.size());
  for (int64_t t = 0; t < T; ++t)
    for (int64_t g = 0; g < cols / groupSize; ++g) {
      const float* xr = x.data() + t * cols + g * groupSize;
      float top = 0;
      for (int i = 0; i < groupSize; ++i) top = std::max(top, std::fabs(xr[i]));
      const float inv = top > 0 ? 127.0f / top : 0.0f, scale = top / 127.0f, fineInv = inv * 254.0f, fine = scale / 254.0f;
      for (int i = 0; i < groupSize; ++i) {
        const float a = std::nearbyint(xr[i] * inv), b = std::nearbyint(std::fma(-a, scale, xr[i]) * fineInv);
        out[static_cast<size_t>(t * cols + g * groupSize + i)] = static_cast<float>(static_cast<double>(a) * scale + static_cast<double>(b) * fine);
      }
    }
  return out;
}

// The input rounding of many frames' 8-bit integer products (see kernels::roundsToInt8Blocks).
std::vector<float> int8BlockValues(const std::vector<float>& x) {
  constexpr int64_t B = kernels::kInt8Block;
  std::vector<float> out(x.size());
  for (size_t b = 0; b < x.size(); b += B) {
    float top = 0;
    for (int64_t i = 0; i < B; ++i) top = std::max(top, std::fabs(x[b + i]));
    const float inv = top > 0 ? 127.0f / top : 0.0f, scale = top / 127.0f;
    for (int64_t i = 0; i < B; ++i) out[b + i] = static_cast<float>(static_cast<double>(std::nearbyint(x[b + i] * inv)) * scale);
  }
  return out;
}

// `tiles`: the product is the tile unit's, called directly, which rounds to bf16.
Expected expectedLinear(const std::vector<float>& xIn, int64_t T, const QuantWeight& q, const Tensor& W, const float* bias, float rel,
                        bool tiles = false) {
  const int64_t rows = W.dim(0), cols = W.dim(1);
  const bool bf16 = tiles || kernels::roundsToBf16(q, T), blocks = !tiles && kernels::roundsToInt8Blocks(q, T);
  const bool int8 = blocks || (!tiles && kernels::roundsToInt8(q, T));
  const std::vector<float> x = blocks ? int8BlockValues(xIn) : int8 ? int8Values(xIn, T, cols, q.quant->groupSize) : xIn;
  auto round = [&](float v) { return bf16 ? bf16ToFloat(floatToBf16(v)) : v; };
  Expected e{std::vector<float>(static_cast<size_t>(T * rows)), std::vector<float>(static_cast<size_t>(T * rows))};
  for (int64_t t = 0; t < T; ++t)
    for (int64_t r = 0; r < rows; ++r) {
      double s = bias ? bias[r] : 0.0, magnitude = 0, largest = 0;
      for (int64_t i = 0; i < cols; ++i) {
        const double term = static_cast<double>(round(x[static_cast<size_t>(t * cols + i)])) * round(W.f32()[r * cols + i]);
        s += term;
        magnitude += std::fabs(term);
        largest = std::max(largest, std::fabs(term));
      }
      const size_t at = static_cast<size_t>(t * rows + r);
      e.y[at] = static_cast<float>(s);
      if (bf16) e.tol[at] = static_cast<float>(1e-5 * magnitude + 0x1p-7 * largest + 1e-6);
      else if (int8) e.tol[at] = static_cast<float>(2e-5 * magnitude + 1e-6);
      else e.tol[at] = rel * (1.0f + std::fabs(e.y[at]));
    }
  return e;
}

struct PathGuard {
  ~PathGuard() { kernels::setPath(kernels::Path::Fast); }
};

// Paths that multiply packed weights by 8-bit inputs with AVX-512 VNNI, a
// decoding step's few inputs and many inputs alike.
bool vnniRowsPath(kernels::Path p) {
  return kernels::cpuHasAvx512() && kernels::detail::cpuHasAvx512Vnni() && (p == kernels::Path::Fast || p == kernels::Path::Avx512Vnni);
}
bool vnniManyPath(kernels::Path p) { return vnniRowsPath(p); }

// Paths that run the AVX2 code: the one that stops there, and every fast one on processors without AVX-512.
bool stopsAtAvx2(kernels::Path p) {
  return kernels::cpuHasAvx2Fma() && p != kernels::Path::Reference &&
         (p == kernels::Path::Avx2 || p == kernels::Path::Avx2Vnni || !kernels::cpuHasAvx512());
}

}  // namespace

TEST(QuantCodes, E2M1EveryCode) {
  const float positive[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  for (int c = 0; c < 16; ++c) {
    const float expected = (c & 8) ? -positive[c & 7] : positive[c & 7];
    EXPECT_EQ(e2m1Value(static_cast<uint8_t>(c)), expected) << c;
  }
}

TEST(QuantCodes, E4M3EveryCode) {
  for (int c = 0; c < 256; ++c) {
    const uint32_t sign = (c & 0x80) ? 0x80000000u : 0;
    const int e = (c >> 3) & 15, m = c & 7;
    const float got = e4m3Value(static_cast<uint8_t>(c));
    if (e == 15 && m == 7) {
      EXPECT_TRUE(std::isnan(got)) << c;
      continue;
    }
    // Built from float bits: normal codes move their exponent and mantissa into place; subnormals are m * 2^-9.
    float expected = e == 0 ? (sign ? -1.0f : 1.0f) * static_cast<float>(m) / 512.0f
                            : fromBits(sign | (static_cast<uint32_t>(e - 7 + 127) << 23) | (static_cast<uint32_t>(m) << 20));
    EXPECT_EQ(got, expected) << c;
  }
  EXPECT_EQ(e4m3Value(0x7e), 448.0f);
}

TEST(QuantCodes, E8M0EveryCode) {
  for (int c = 0; c < 255; ++c) {
    const float expected = c == 0 ? fromBits(0x00400000u) : fromBits(static_cast<uint32_t>(c) << 23);
    EXPECT_EQ(e8m0Value(static_cast<uint8_t>(c)), expected) << c;
  }
  EXPECT_TRUE(std::isnan(e8m0Value(255)));
  EXPECT_EQ(e8m0Value(127), 1.0f);
}

TEST(QuantPacking, BitStreamLayoutForEveryAffineWidth) {
  // Codes j mod 2^bits in row order, packed by hand into a little-endian bit stream.
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    const int64_t cols = 64;
    Tensor words({2, cols * bits / 32}, DType::U32);
    std::vector<uint8_t> stream(static_cast<size_t>(words.bytes()), 0);
    for (int64_t r = 0; r < 2; ++r)
      for (int64_t j = 0; j < cols; ++j) {
        const uint32_t code = static_cast<uint32_t>((j + r) % (1 << bits));
        for (int b = 0; b < bits; ++b)
          if (code & (1u << b)) {
            const int64_t bit = r * cols * bits + j * bits + b;
            stream[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(1u << (bit % 8));
          }
      }
    std::memcpy(words.mutableRaw(), stream.data(), stream.size());
    Tensor scales = Tensor::fromFloats({2, 2}, {1.0f, -2.0f, 0.5f, 1.0f});
    Tensor biases = Tensor::fromFloats({2, 2}, {0.0f, 1.0f, -3.0f, 0.25f});
    QuantWeight w = QuantWeight::packed(words, scales, biases, {32, bits, QuantMode::Affine});
    w.validate("hand-packed");
    Tensor d = dequantize(w);
    for (int64_t r = 0; r < 2; ++r)
      for (int64_t j = 0; j < cols; ++j) {
        const float code = static_cast<float>((j + r) % (1 << bits));
        const int64_t g = j / 32;
        EXPECT_EQ(d.f32()[r * cols + j], scales.f32()[r * 2 + g] * code + biases.f32()[r * 2 + g]) << bits << " bits, row " << r << " col " << j;
      }
  }
}

TEST(QuantKernels, EveryFormatMatchesDequantiseThenMultiply) {
  PathGuard guard;
  struct Case { QuantParams params; DType scaleType; bool negateScales; };
  std::vector<Case> cases;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128}) cases.push_back({{group, bits, QuantMode::Affine}, DType::F32, false});
  cases.push_back({{64, 4, QuantMode::Affine}, DType::F16, true});
  cases.push_back({{32, 8, QuantMode::Affine}, DType::BF16, true});
  // bf16 scales and biases are read where they lie, by every fast path.
  cases.push_back({{64, 4, QuantMode::Affine}, DType::BF16, false});
  cases.push_back({{64, 8, QuantMode::Affine}, DType::BF16, false});
  cases.push_back({{128, 3, QuantMode::Affine}, DType::F32, true});
  cases.push_back({{32, 4, QuantMode::MxFp4}, DType::U8, false});
  cases.push_back({{32, 8, QuantMode::MxFp8}, DType::U8, false});
  cases.push_back({{16, 4, QuantMode::NvFp4}, DType::U8, false});
  const int64_t rows = 37, cols = 256;
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(quantModeName(c.params.mode)) + " bits " + std::to_string(c.params.bits) + " group " + std::to_string(c.params.groupSize) +
                 (c.negateScales ? " negated" : ""));
    Tensor W = randomMatrix(rows, cols, seed++);
    QuantWeight q = quantize(W, c.params, c.scaleType == DType::U8 ? DType::F32 : c.scaleType);
    if (c.negateScales) {
      // A negative scale with the bias at the group's top describes the same range upside down.
      Tensor s = q.scales.toF32(), b = q.biases.toF32();
      const int64_t groups = s.size();
      Tensor ns(s.shape(), c.scaleType), nb(b.shape(), c.scaleType);
      const int levels = (1 << c.params.bits) - 1;
      Tensor words = q.weight.clone();
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j) {
          // flip every code: q' = levels - q
          const int64_t bit = j * c.params.bits;
          uint32_t* row = words.data<uint32_t>() + r * words.dim(1);
          uint64_t code = 0;
          for (int b2 = 0; b2 < c.params.bits; ++b2) code |= static_cast<uint64_t>((row[(bit + b2) / 32] >> ((bit + b2) % 32)) & 1u) << b2;
          const uint64_t flipped = static_cast<uint64_t>(levels) - code;
          for (int b2 = 0; b2 < c.params.bits; ++b2) {
            const uint32_t maskBit = 1u << ((bit + b2) % 32);
            if ((flipped >> b2) & 1u) row[(bit + b2) / 32] |= maskBit;
            else row[(bit + b2) / 32] &= ~maskBit;
          }
        }
      for (int64_t i = 0; i < groups; ++i) {
        const float sv = s.f32()[i], bv = b.f32()[i];
        const float top = bv + sv * static_cast<float>(levels);
        auto put = [&](Tensor& t, float v) {
          if (c.scaleType == DType::F16) t.data<uint16_t>()[i] = floatToHalf(v);
          else if (c.scaleType == DType::BF16) t.data<uint16_t>()[i] = floatToBf16(v);
          else t.f32()[i] = v;
        };
        put(ns, -sv);
        put(nb, top);
      }
      q = QuantWeight::packed(words, ns, nb, c.params);
      q.prepare();
      ASSERT_LT(q.scales.toF32().f32()[0], 0.0f);
    }
    q.validate("w");
    Tensor D = dequantize(q);
    // The quantised matrix approximates the original.
    double err = 0, norm = 0;
    for (int64_t i = 0; i < W.size(); ++i) {
      err += std::pow(D.f32()[i] - W.f32()[i], 2);
      norm += std::pow(W.f32()[i], 2);
    }
    EXPECT_LT(std::sqrt(err / norm), c.params.bits == 2 ? 0.6 : 0.35);
    std::vector<float> bias(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) bias[static_cast<size_t>(r)] = 0.01f * static_cast<float>(r);
    for (int64_t T : {1, 3, 20}) {
      Tensor X = randomMatrix(T, cols, seed++);
      std::vector<float> x(X.f32(), X.f32() + X.size());
      for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Avx2Vnni, kernels::Path::Avx512, kernels::Path::Avx512Bf16,
                     kernels::Path::Avx512Vnni, kernels::Path::Fast}) {
        kernels::setPath(p);
        // With VNNI, 4- and 8-bit affine rows take 8-bit inputs: many frames in groups of a multiple of 32 (one code a
        // value), or up to 8 inputs where groups are 64 codes at a time (two).
        const bool affine48 = c.params.mode == QuantMode::Affine && (c.params.bits == 4 || c.params.bits == 8);
        const bool blockGroups = c.params.groupSize % 32 == 0 && 256 % c.params.groupSize == 0;
        const bool vnni = affine48 && (T > 8 ? vnniManyPath(p) && blockGroups : vnniRowsPath(p) && c.params.groupSize % 64 == 0);
        // Without AVX-512, many frames against 4- and 8-bit affine rows take them too, and so does decoding's one input.
        const bool avx2Codes = stopsAtAvx2(p) && affine48 && (T > 8 ? blockGroups : T == 1 && c.params.groupSize % 64 == 0);
        EXPECT_EQ(T > 8 ? kernels::roundsToInt8Blocks(q, T) : kernels::roundsToInt8(q, T), vnni || avx2Codes);
        EXPECT_FALSE(T > 8 ? kernels::roundsToInt8(q, T) : kernels::roundsToInt8Blocks(q, T));
        const auto expected = expectedLinear(x, T, q, D, bias.data(), 1e-3f);
        std::vector<float> y(static_cast<size_t>(T * rows));
        kernels::linear(x.data(), T, q, bias.data(), y.data());
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << "T " << T << " path " << static_cast<int>(p) << " at " << i;
        // A slice of output rows gives the same numbers.
        std::vector<float> part(static_cast<size_t>(T * 10));
        kernels::linear(x.data(), T, q, bias.data(), part.data(), 5, 15);
        for (int64_t t = 0; t < T; ++t)
          for (int64_t r = 0; r < 10; ++r) ASSERT_NEAR(part[static_cast<size_t>(t * 10 + r)], y[static_cast<size_t>(t * rows + 5 + r)], 1e-4f);
      }
    }
    // Quantised embedding rows are the dequantised rows.
    const int32_t ids[3] = {0, 36, 7};
    std::vector<float> rowsOut(static_cast<size_t>(3 * cols));
    kernels::embedding(q, ids, 3, rowsOut.data());
    for (int i = 0; i < 3; ++i)
      for (int64_t j = 0; j < cols; ++j) ASSERT_EQ(rowsOut[static_cast<size_t>(i * cols + j)], D.f32()[ids[i] * cols + j]);
  }
}

TEST(QuantKernels, DecodingRowsOfManyGroups) {
  // Rows of more than sixteen groups, whole blocks of sixteen and a ragged
  // rest, in a row count no multiple of four: the few-input products of
  // decoding and of a prompt work groups out sixteen at a time, rows four (or
  // two) at a time and inputs four at a time. 4-bit rows go 128 codes at a
  // time, two groups of 64 or one of 128, so the shapes include an odd number
  // of 64s and groups of 128; 5 and 6 inputs end on partial fours.
  PathGuard guard;
  ASSERT_EQ(kernels::path(), kernels::Path::Fast);
  struct Shape { int groupSize; int64_t cols; };
  for (const Shape shape : {Shape{64, 64 * 16}, Shape{64, 64 * 37}, Shape{128, 128 * 19}}) {
    const int64_t cols = shape.cols;
    for (int bits : {4, 8})
      // float16 scales and biases too, which the AVX-512 rows read where they lie.
      for (DType scales : {DType::F32, DType::BF16, DType::F16}) {
        const int64_t rows = 23;
        QuantWeight q = quantize(randomMatrix(rows, cols, 77, 0.3f), {shape.groupSize, bits, QuantMode::Affine}, scales);
        q.prepare();
        const Tensor D = dequantize(q);
        for (int64_t T : {1, 5, 6, 8}) {
          SCOPED_TRACE("cols " + std::to_string(cols) + " group " + std::to_string(shape.groupSize) + " bits " + std::to_string(bits) +
                       " scales " + dtypeName(scales) + " T " + std::to_string(T));
          Tensor X = randomMatrix(T, cols, 78);
          std::vector<float> x(X.f32(), X.f32() + X.size()), bias(static_cast<size_t>(rows), 0.25f);
          std::vector<float> y(static_cast<size_t>(T * rows));
          // AVX2 takes one input's rows two at a time, with AVX-VNNI or without (8-bit rows then against 16-bit codes,
          // three at a time: 23 rows end on two left over).
          for (auto p : {kernels::Path::Fast, kernels::Path::Avx2Vnni, kernels::Path::Avx2}) {
            kernels::setPath(p);
            if (p == kernels::Path::Fast && kernels::detail::cpuHasAvx512Vnni()) {
              EXPECT_TRUE(kernels::roundsToInt8(q, T));
            }
            const auto expected = expectedLinear(x, T, q, D, bias.data(), 1e-3f);
            kernels::linear(x.data(), T, q, bias.data(), y.data());
            for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << i;
          }
        }
      }
  }
}

TEST(QuantKernels, DecodingSumsAtTheTopOfTheirRange) {
  // Codes at the top of their range (a zero opens every group, so that the
  // rest round to the top codes) against an input of ones (coarse codes of
  // 127): the largest sums a group can build. AVX2 adds a group's products
  // of 4-bit codes in 16 bits, which must neither saturate nor wrap.
  PathGuard guard;
  for (const int bits : {4, 8})
    for (const int groupSize : {64, 128}) {
      const int64_t rows = 5, cols = static_cast<int64_t>(groupSize) * 5;
      Tensor W({rows, cols});
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < cols; ++i) W.f32()[r * cols + i] = i % groupSize == 0 ? 0.0f : 1.0f - 0.05f * static_cast<float>((r + i) % 3);
      QuantWeight q = quantize(W, {groupSize, bits, QuantMode::Affine});
      q.prepare();
      const Tensor D = dequantize(q);
      const std::vector<float> x(static_cast<size_t>(cols), 1.0f);
      for (auto p : {kernels::Path::Fast, kernels::Path::Avx2}) {
        SCOPED_TRACE(std::to_string(bits) + " bits, group " + std::to_string(groupSize) + " path " + std::to_string(static_cast<int>(p)));
        kernels::setPath(p);
        const auto expected = expectedLinear(x, 1, q, D, nullptr, 1e-3f);
        std::vector<float> y(static_cast<size_t>(rows));
        kernels::linear(x.data(), 1, q, nullptr, y.data());
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << i;
      }
    }
}

TEST(QuantKernels, FloatWeightsInEveryType) {
  PathGuard guard;
  // 46 columns: 23 bf16 pairs, which sixteen at a time leave a short tail.
  Tensor W = randomMatrix(19, 46, 99);
  for (DType type : {DType::F32, DType::F16, DType::BF16}) {
    Tensor w(W.shape(), type);
    for (int64_t i = 0; i < W.size(); ++i) {
      if (type == DType::F32) w.f32()[i] = W.f32()[i];
      else if (type == DType::F16) w.data<uint16_t>()[i] = floatToHalf(W.f32()[i]);
      else w.data<uint16_t>()[i] = floatToBf16(W.f32()[i]);
    }
    QuantWeight q = QuantWeight::dense(w);
    Tensor D = dequantize(q);
    for (int64_t T : {1, 12}) {
      Tensor X = randomMatrix(T, 46, 5);
      std::vector<float> x(X.f32(), X.f32() + X.size());
      for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Avx2Vnni, kernels::Path::Avx512, kernels::Path::Avx512Bf16,
                     kernels::Path::Avx512Vnni, kernels::Path::Fast}) {
        kernels::setPath(p);
        const auto expected = expectedLinear(x, T, q, D, nullptr, 1e-4f);
        // Many inputs against bf16 weights round the inputs to bf16 on the bf16 path, and on Fast where it prefers bf16 products.
        const bool bf16Products = type == DType::BF16 && T > 8 && kernels::cpuHasAvx512() && kernels::detail::cpuHasAvx512Bf16() &&
                                  (p == kernels::Path::Avx512Bf16 || (p == kernels::Path::Fast && kernels::cpuPrefersBf16Products()));
        EXPECT_EQ(kernels::roundsToBf16(q, T), bf16Products) << "other float weights keep f32 products";
        EXPECT_FALSE(kernels::roundsToInt8(q, T)) << "float weights keep f32 products";
        EXPECT_FALSE(kernels::roundsToInt8Blocks(q, T)) << "float weights keep f32 products";
        std::vector<float> y(static_cast<size_t>(T * 19));
        kernels::linear(x.data(), T, q, nullptr, y.data());
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]);
      }
    }
  }
}

// Many frames take the panel kernels: frame strips with a ragged end, row tiles
// that do not divide the output, a slice of rows, packed or float weights, and
// (the wide shape) inputs taken a column range at a time with rows taken a few
// at a time, the last piece of each short.
TEST(QuantKernels, ManyFramesMatchTheReference) {
  PathGuard guard;
  struct Shape { int64_t rows, cols; };
  struct Case { const char* name; std::optional<QuantParams> params; float tol; bool bf16 = false; };
  const Case cases[] = {{"f32", std::nullopt, 1e-4f},
                        {"bf16", std::nullopt, 1e-4f, true},
                        {"q4", QuantParams{64, 4}, 1e-3f},
                        {"q4 in groups of 32", QuantParams{32, 4}, 1e-3f},
                        {"q8", QuantParams{32, 8}, 1e-3f}};
  // 96 x 192 fits the AMX tiles: bf16 and packed weights go there on the Fast path, where the processor has them.
  for (const Shape shape : {Shape{37, 192}, Shape{96, 192}, Shape{1400, 1600}}) {
    const int64_t rows = shape.rows, cols = shape.cols;
    Tensor W = randomMatrix(rows, cols, 321, 0.2f);
    std::vector<float> bias(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) bias[static_cast<size_t>(r)] = 0.1f * static_cast<float>(r % 7) - 0.3f;
    for (const auto& c : cases) {
      Tensor dense = W;
      if (c.bf16) {
        dense = Tensor(W.shape(), DType::BF16);
        for (int64_t i = 0; i < W.size(); ++i) dense.data<uint16_t>()[i] = floatToBf16(W.f32()[i]);
      }
      QuantWeight q = c.params ? quantize(W, *c.params) : QuantWeight::dense(dense);
      if (c.params) q.prepare();
      Tensor D = dequantize(q);
      for (int64_t T : rows < 100 ? std::vector<int64_t>{9, 32, 33, 63, 75} : std::vector<int64_t>{9, 33}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(rows) + "x" + std::to_string(cols) + " T " + std::to_string(T));
        Tensor X = randomMatrix(T, cols, static_cast<uint32_t>(T));
        std::vector<float> x(X.f32(), X.f32() + X.size());
        for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Avx2Vnni, kernels::Path::Avx512, kernels::Path::Avx512Bf16,
                     kernels::Path::Avx512Vnni, kernels::Path::Fast}) {
          kernels::setPath(p);
          // Processors with AMX take the tile unit for bf16 and packed weights that fit it, those with VNNI
          // the 8-bit integer products for the other packed weights, and so does AVX2 without AVX-512;
          // the rest keep bf16 or f32.
          const bool tiles = p == kernels::Path::Fast && (c.params || c.bf16) && rows % 32 == 0 && cols % 32 == 0 &&
                             kernels::detail::amxUsable();
          EXPECT_EQ(kernels::roundsToInt8Blocks(q, T), (c.params && vnniManyPath(p) && !tiles) || (c.params && stopsAtAvx2(p)));
          EXPECT_FALSE(kernels::roundsToInt8(q, T));
          if (tiles) {
            EXPECT_TRUE(kernels::roundsToBf16(q, T));
          }
          if (!c.params && !c.bf16) {
            EXPECT_FALSE(kernels::roundsToBf16(q, T));
          }
          const auto expected = expectedLinear(x, T, q, D, bias.data(), c.tol);
          std::vector<float> y(static_cast<size_t>(T * rows), -7.0f);
          kernels::linear(x.data(), T, q, bias.data(), y.data());
          for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << "path " << static_cast<int>(p) << " at " << i;
          // Slices off the tiles' rows and on them, ending on tiles of every height (13 = 2 x 6 + 1, 64 = 10 x 6 + 4, 9 = 6 + 3).
          for (const auto& [r0, r1] :
               {std::pair<int64_t, int64_t>{20, 33}, std::pair<int64_t, int64_t>{32, 96}, std::pair<int64_t, int64_t>{20, 29}}) {
            if (r1 > rows) continue;
            const int64_t m = r1 - r0;
            std::vector<float> part(static_cast<size_t>(T * m));
            kernels::linear(x.data(), T, q, bias.data(), part.data(), r0, r1);
            for (int64_t t = 0; t < T; ++t)
              for (int64_t r = 0; r < m; ++r)
                ASSERT_NEAR(part[static_cast<size_t>(t * m + r)], y[static_cast<size_t>(t * rows + r0 + r)], 1e-4f) << r0 << ".." << r1;
          }
        }
      }
    }
  }
}

// Without AVX-512, many frames against packed rows go six rows at a time, a
// block's last rows (fewer than six) three or fewer at a time: a row's
// outputs must not depend on which of them it falls in, bit for bit. Slices
// move rows between the two: 23 rows are three whole tiles and a rest of 5,
// and each slice's rows start and end elsewhere. 1280 columns are three
// column ranges, added one after another; 37 frames end on a short half strip.
TEST(QuantKernels, ManyFramesAlikeInEveryTileOfRows) {
  if (!kernels::cpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2 here";
  PathGuard guard;
  struct Case { QuantParams params; DType scales; int64_t cols; };
  const Case cases[] = {{{64, 4}, DType::BF16, 1280}, {{32, 8}, DType::F32, 1280}, {{128, 8}, DType::F16, 1280}, {{64, 8}, DType::BF16, 192}};
  const int64_t rows = 23, T = 37;
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.params.bits) + " group " + std::to_string(c.params.groupSize) + " scales " +
                 dtypeName(c.scales) + " cols " + std::to_string(c.cols));
    QuantWeight q = quantize(randomMatrix(rows, c.cols, 41, 0.2f), c.params, c.scales);
    q.prepare();
    const Tensor D = dequantize(q);
    const Tensor X = randomMatrix(T, c.cols, 42);
    const std::vector<float> x(X.f32(), X.f32() + X.size());
    std::vector<float> bias(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) bias[static_cast<size_t>(r)] = 0.05f * static_cast<float>(r % 5) - 0.1f;
    kernels::setPath(kernels::Path::Avx2);
    ASSERT_TRUE(kernels::roundsToInt8Blocks(q, T));
    std::vector<float> y(static_cast<size_t>(T * rows));
    kernels::linear(x.data(), T, q, bias.data(), y.data());
    const auto expected = expectedLinear(x, T, q, D, bias.data(), 1e-3f);
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << i;
    for (const auto& [r0, r1] : {std::pair<int64_t, int64_t>{0, 10}, std::pair<int64_t, int64_t>{1, 23}, std::pair<int64_t, int64_t>{3, 20},
                                 std::pair<int64_t, int64_t>{17, 23}, std::pair<int64_t, int64_t>{4, 9}}) {
      const int64_t m = r1 - r0;
      std::vector<float> part(static_cast<size_t>(T * m));
      kernels::linear(x.data(), T, q, bias.data(), part.data(), r0, r1);
      for (int64_t t = 0; t < T; ++t)
        for (int64_t r = 0; r < m; ++r)
          ASSERT_EQ(part[static_cast<size_t>(t * m + r)], y[static_cast<size_t>(t * rows + r0 + r)]) << r0 << ".." << r1 << " frame " << t;
    }
  }
}

// Many frames' 8-bit codes take a scale for every 32 columns, not one for a
// weight group: a frame whose first 32 columns hold one large value keeps
// the small values of the next 32, in the same group of 64 or 128, where one
// scale for the group would round them all to zero. The weights' top codes
// (255 and 15) against the frames' top codes (127) build the largest sums
// that blocks give, which must neither saturate nor wrap.
TEST(QuantKernels, ManyFramesRoundEveryBlockOf32ColumnsOnItsOwn) {
  PathGuard guard;
  const int64_t rows = 13, cols = 512, T = 40;
  std::vector<float> x(static_cast<size_t>(T * cols));
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> small(-1.0f, 1.0f);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t i = 0; i < cols; ++i) {
      float v = small(gen);
      if (i % 128 == 0) v = 1000.0f;                        // one large value opens every 128 columns
      if (t % 4 == 3) v = (i + t) % 3 == 0 ? -3.0f : 3.0f;  // top codes of both signs in every block
      x[static_cast<size_t>(t * cols + i)] = v;
    }
  Tensor W({rows, cols});
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t i = 0; i < cols; ++i) W.f32()[r * cols + i] = i % 32 == 0 ? 0.0f : r % 2 ? 1.0f : 0.2f * small(gen);
  struct Case { QuantParams params; DType scales; };
  for (const Case c : {Case{{64, 8}, DType::F32}, Case{{128, 4}, DType::BF16}, Case{{32, 8}, DType::F16}, Case{{32, 4}, DType::F32},
                       Case{{64, 4}, DType::F16}, Case{{128, 8}, DType::BF16}}) {
    QuantWeight q = quantize(W, c.params, c.scales);
    q.prepare();
    const Tensor D = dequantize(q);
    for (auto p : {kernels::Path::Avx512Vnni, kernels::Path::Avx2, kernels::Path::Avx2Vnni, kernels::Path::Fast}) {
      SCOPED_TRACE("bits " + std::to_string(c.params.bits) + " group " + std::to_string(c.params.groupSize) + " path " +
                   std::to_string(static_cast<int>(p)));
      kernels::setPath(p);
      if (!kernels::roundsToInt8Blocks(q, T)) continue;
      const auto expected = expectedLinear(x, T, q, D, nullptr, 1e-3f);
      std::vector<float> y(static_cast<size_t>(T * rows));
      kernels::linear(x.data(), T, q, nullptr, y.data());
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << i;
    }
  }
}

// AVX2's byte products read the frames as the AVX-512 packing lays them
// out, and its own packing must give the same words: codes, block scales
// and group sums, for strips with a ragged end and column ranges of whole groups.
TEST(QuantKernels, FramesInBytesPackAlikeOnAvx2AndAvx512) {
  if (!kernels::cpuHasAvx512() || !kernels::cpuHasAvx2Fma()) GTEST_SKIP() << "needs AVX-512 and AVX2 to compare the two";
  const int64_t T = 45, K = 512;
  const Tensor X = randomMatrix(T, K, 17, 3.0f);
  for (const int groupSize : {32, 64, 128}) {
    SCOPED_TRACE(groupSize);
    const int64_t words = kernels::detail::int8FrameWords(T, K, groupSize);
    std::vector<uint32_t> wide(static_cast<size_t>(words), 0xdeadbeef), narrow(wide);
    for (int64_t strip = 0; strip < 2; ++strip)
      for (int64_t k0 = 0; k0 < K; k0 += 256) {
        kernels::detail::packFramesInt8(X.f32(), T, K, groupSize, strip, k0, k0 + 256, wide.data());
        kernels::detail::packFramesInt8Avx2(X.f32(), T, K, groupSize, strip, k0, k0 + 256, narrow.data());
      }
    ASSERT_EQ(narrow, wide);
  }
}

// A product and the silu after it in one call give what the two calls give,
// bit for bit: on the tile unit (96 rows of 192 columns fit it) and the AVX2
// panels, where each thread applies silu to its own outputs (blocks of 12
// rows, which end off a whole eight), and on every other path, for packed
// and bf16 weights and a take too short for either.
TEST(QuantKernels, ProductThenSiluInOneCall) {
  PathGuard guard;
  const int64_t rows = 96, cols = 192;
  const Tensor W = randomMatrix(rows, cols, 61, 0.3f);
  Tensor wb(W.shape(), DType::BF16);
  for (int64_t i = 0; i < W.size(); ++i) wb.data<uint16_t>()[i] = floatToBf16(W.f32()[i]);
  std::vector<QuantWeight> weights = {quantize(W, {64, 4, QuantMode::Affine}, DType::BF16), QuantWeight::dense(wb)};
  std::vector<float> bias(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) bias[static_cast<size_t>(r)] = 0.05f * static_cast<float>(r % 9) - 0.2f;
  for (auto& q : weights) {
    q.prepare();
    for (int64_t T : {5, 40})
      for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Fast}) {
        SCOPED_TRACE("T " + std::to_string(T) + " path " + std::to_string(static_cast<int>(p)) + (q.quant ? " q4" : " bf16"));
        kernels::setPath(p);
        const Tensor X = randomMatrix(T, cols, 62);
        std::vector<float> twoCalls(static_cast<size_t>(T * rows)), oneCall(twoCalls.size());
        kernels::linear(X.f32(), T, q, bias.data(), twoCalls.data());
        kernels::silu(twoCalls.data(), T * rows);
        kernels::linearThenSilu(X.f32(), T, q, bias.data(), oneCall.data());
        ASSERT_EQ(oneCall, twoCalls);
      }
  }
}

// Matrices of one input's products in one job: each output as the matrix's
// own product gives it, for rows that end pieces mid-matrix (17, 40, 96) and
// for matrices of different formats, which go one by one.
TEST(QuantKernels, SeveralProductsOfOneInputAsEachAlone) {
  PathGuard guard;
  const int64_t cols = 128;
  auto bf16Matrix = [](const Tensor& w) {
    Tensor b(w.shape(), DType::BF16);
    for (int64_t i = 0; i < w.size(); ++i) b.data<uint16_t>()[i] = floatToBf16(w.f32()[i]);
    return QuantWeight::dense(b);
  };
  auto form = [&](const std::string& kind, int64_t rows, uint32_t seed) {
    const Tensor w = randomMatrix(rows, cols, seed, 0.3f);
    QuantWeight q = kind == "bf16" ? bf16Matrix(w) : quantize(w, {64, kind == "q4" ? 4 : 8, QuantMode::Affine}, DType::F16);
    q.prepare();
    return q;
  };
  struct Case {
    std::vector<std::string> kinds;
  };
  for (const Case& c : {Case{{"q4", "q4", "q4"}}, Case{{"q8", "q8", "q8"}}, Case{{"bf16", "bf16", "bf16"}}, Case{{"q4", "q8", "bf16"}}}) {
    std::vector<QuantWeight> weights;
    const int64_t rowsOf[] = {40, 17, 96};
    for (size_t i = 0; i < c.kinds.size(); ++i) weights.push_back(form(c.kinds[i], rowsOf[i], static_cast<uint32_t>(70 + i)));
    std::vector<float> bias(96);
    for (size_t r = 0; r < bias.size(); ++r) bias[r] = 0.03f * static_cast<float>(r % 7) - 0.1f;
    for (int64_t T : {1, 3, 12})
      for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Fast}) {
        SCOPED_TRACE(c.kinds[0] + "/" + c.kinds[1] + ", T " + std::to_string(T) + " path " + std::to_string(static_cast<int>(p)));
        kernels::setPath(p);
        const Tensor X = randomMatrix(T, cols, 71);
        std::vector<std::vector<float>> alone, together;
        std::vector<kernels::Product> products;
        for (size_t i = 0; i < weights.size(); ++i) {
          alone.emplace_back(static_cast<size_t>(T * weights[i].rows));
          together.emplace_back(static_cast<size_t>(T * weights[i].rows), NAN);
          const float* b = i == 1 ? nullptr : bias.data();
          kernels::linear(X.f32(), T, weights[i], b, alone.back().data());
          products.push_back({&weights[i], b, nullptr});
        }
        for (size_t i = 0; i < weights.size(); ++i) products[i].y = together[i].data();
        kernels::linearSeveral(X.f32(), T, products);
        for (size_t i = 0; i < weights.size(); ++i) ASSERT_EQ(together[i], alone[i]) << "matrix " << i;
      }
  }
}

// AVX-VNNI multiplies and adds the AVX2 integer products in one instruction:
// 4-bit codes against the frames' bytes as maddubs's pairs take them, so the
// exact integer sums and the float steps after them are the plain AVX2
// ones, bit for bit, over row tiles that do not divide the output, ragged
// frame strips, and column ranges that end off a whole range; and so must
// decoding's rows. 8-bit codes take the frames' bytes too, where the plain
// AVX2 code takes them in 16 bits over narrower column ranges, whose totals
// add up in another order: they must equal AVX-512 VNNI's, which take the
// same bytes, ranges and float steps, and keep the reference's bound.
TEST(QuantKernels, AvxVnniProductsEqualThePlainAvx2Ones) {
  if (!kernels::cpuHasAvx2Fma() || !kernels::detail::cpuHasAvxVnni()) GTEST_SKIP() << "no AVX-VNNI here";
  PathGuard guard;
  const int64_t rows = 1400, cols = 1664, T = 45;
  for (const QuantParams params : {QuantParams{64, 4}, QuantParams{32, 8}, QuantParams{128, 4}, QuantParams{64, 8}}) {
    SCOPED_TRACE("bits " + std::to_string(params.bits) + " group " + std::to_string(params.groupSize));
    QuantWeight q = quantize(randomMatrix(rows, cols, 91, 0.2f), params, DType::BF16);
    q.prepare();
    const Tensor X = randomMatrix(T, cols, 92);
    std::vector<float> plain(static_cast<size_t>(T * rows)), fused(plain.size());
    kernels::setPath(kernels::Path::Avx2);
    ASSERT_TRUE(kernels::roundsToInt8Blocks(q, T));
    kernels::linear(X.f32(), T, q, nullptr, plain.data());
    kernels::setPath(kernels::Path::Avx2Vnni);
    kernels::linear(X.f32(), T, q, nullptr, fused.data());
    if (params.bits == 8) {
      const std::vector<float> x(X.f32(), X.f32() + X.size());
      const auto expected = expectedLinear(x, T, q, dequantize(q), nullptr, 1e-3f);
      for (size_t i = 0; i < fused.size(); ++i) ASSERT_NEAR(fused[i], expected.y[i], expected.tol[i]) << i;
      if (kernels::cpuHasAvx512() && kernels::detail::cpuHasAvx512Vnni()) {
        std::vector<float> wide(fused.size());
        kernels::setPath(kernels::Path::Avx512Vnni);
        ASSERT_TRUE(kernels::roundsToInt8Blocks(q, T));
        kernels::linear(X.f32(), T, q, nullptr, wide.data());
        for (size_t i = 0; i < wide.size(); ++i) ASSERT_EQ(fused[i], wide[i]) << i;
      }
      continue;
    }
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(fused[i], plain[i]) << i;
    // Decoding's one input against 4-bit rows: maddubs then madd without AVX-VNNI, its one instruction with it.
    if (params.bits == 4) {
      std::vector<float> one(static_cast<size_t>(rows)), oneFused(one.size());
      kernels::setPath(kernels::Path::Avx2);
      ASSERT_TRUE(kernels::roundsToInt8(q, 1));
      kernels::linear(X.f32(), 1, q, nullptr, one.data());
      kernels::setPath(kernels::Path::Avx2Vnni);
      kernels::linear(X.f32(), 1, q, nullptr, oneFused.data());
      ASSERT_EQ(oneFused, one);
    }
  }
}

// The tile unit's weights: every kind it takes, packed into panels that must
// hold each row's values exactly as the row functions round them to bf16, and
// the products of those panels against the reference. K = 384 holds whole
// groups of 128 and a number of 32-column blocks that is not a power of two;
// 320 rows are ten panels: one a piece on eight threads, runs of two on one.
TEST(TileKernels, PanelsAndProductsForEveryWeightKind) {
  if (!kernels::detail::amxUsable()) GTEST_SKIP() << "no AMX tile unit here";
  struct ThreadsGuard {
    ~ThreadsGuard() { ThreadPool::setThreads(0); }
  } threadsGuard;
  const int64_t rows = 320, cols = 384, pairs = cols / 2;
  Tensor W = randomMatrix(rows, cols, 77, 0.3f);
  // Values bf16 rounding must keep apart: the float16 extremes, a float16 denormal, signed zero, ties.
  const float special[] = {65504.0f, -65504.0f, 6e-8f, -0.0f, 1.00390625f, 1.01171875f, -3.0e-5f, 0.0f};
  for (int i = 0; i < 8; ++i) W.f32()[5 * cols + 40 + i] = special[i];
  struct Case { const char* name; std::optional<QuantParams> params; DType type; bool prepared; };
  const Case cases[] = {{"bf16", std::nullopt, DType::BF16, false},
                        {"f16", std::nullopt, DType::F16, false},
                        {"q4 g64 bf16 groups", QuantParams{64, 4}, DType::BF16, false},
                        {"q4 g128", QuantParams{128, 4}, DType::F32, true},
                        {"q8 g32", QuantParams{32, 8}, DType::F32, true},
                        {"q8 g64 bf16 groups", QuantParams{64, 8}, DType::BF16, false}};
  std::vector<float> bias(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) bias[static_cast<size_t>(r)] = 0.05f * static_cast<float>(r % 9) - 0.2f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuantWeight q;
    if (c.params) {
      q = quantize(W, *c.params, c.type);
      if (c.prepared) q.prepare();
    } else {
      Tensor w(W.shape(), c.type);
      for (int64_t i = 0; i < W.size(); ++i)
        w.data<uint16_t>()[i] = c.type == DType::F16 ? floatToHalf(W.f32()[i]) : floatToBf16(W.f32()[i]);
      q = QuantWeight::dense(w);
    }
    // Each row in bf16 as the row functions give it.
    std::vector<uint16_t> expectedRows(static_cast<size_t>(rows * cols));
    for (int64_t r = 0; r < rows; ++r) {
      uint16_t* row = expectedRows.data() + r * cols;
      if (c.params) {
        const int64_t groups = cols / c.params->groupSize, words = q.weight.dim(1);
        kernels::detail::affineDequantRowsBf16(q.weight.data<uint32_t>() + r * words, words, kernels::detail::groupsOf(q) + r * groups,
                                               groups, c.params->bits, c.params->groupSize, cols, 1, row, 0);
      } else if (c.type == DType::F16) {
        kernels::detail::halfToBf16(q.weight.data<uint16_t>() + r * cols, cols, row);
      } else {
        std::memcpy(row, q.weight.data<uint16_t>() + r * cols, sizeof(uint16_t) * cols);
      }
    }
    std::vector<uint16_t> panel(static_cast<size_t>(32 * cols));
    for (int64_t j0 : {int64_t{0}, int64_t{128}}) {
      kernels::detail::packFeatures(q, j0, panel.data());
      for (int64_t half = 0; half < 2; ++half)
        for (int64_t p = 0; p < pairs; ++p)
          for (int64_t j = 0; j < 16; ++j)
            for (int64_t s = 0; s < 2; ++s)
              ASSERT_EQ(panel[static_cast<size_t>(((half * pairs + p) * 16 + j) * 2 + s)],
                        expectedRows[static_cast<size_t>((j0 + 16 * half + j) * cols + 2 * p + s)])
                  << "feature " << j0 + 16 * half + j << " column " << 2 * p + s;
    }
    Tensor D = dequantize(q);
    for (const auto& [threads, T] : {std::pair<int, int64_t>{0, 9}, {0, 33}, {0, 63}, {1, 63}}) {
      SCOPED_TRACE("T " + std::to_string(T) + " threads " + std::to_string(threads));
      ThreadPool::setThreads(threads);
      Tensor X = randomMatrix(T, cols, static_cast<uint32_t>(100 + T));
      std::vector<float> x(X.f32(), X.f32() + X.size());
      const auto expected = expectedLinear(x, T, q, D, bias.data(), 0, true);
      std::vector<float> y(static_cast<size_t>(T * rows), -7.0f);
      kernels::detail::linearTiles(x.data(), T, q, bias.data(), y.data());
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << "at " << i;
      // Rows [32, 96): the same numbers.
      std::vector<float> part(static_cast<size_t>(T * 64));
      kernels::detail::linearTiles(x.data(), T, q, bias.data(), part.data(), 32, 96);
      for (int64_t t = 0; t < T; ++t)
        for (int64_t r = 0; r < 64; ++r) ASSERT_EQ(part[static_cast<size_t>(t * 64 + r)], y[static_cast<size_t>(t * rows + 32 + r)]);
    }
  }
}

// The largest integer sums the 8-bit input codes meet: every weight's code at
// the top of its range (255 for 8 bits, where two products of bytes already
// pass 16 bits) against inputs at their group's largest magnitude, both
// signs, and inputs whose fine codes are at their ends too.
TEST(QuantKernels, ExtremeCodesKeepTheirSums) {
  PathGuard guard;
  const int64_t rows = 13, cols = 256;
  for (const QuantParams params : {QuantParams{128, 8}, QuantParams{32, 8}, QuantParams{128, 4}}) {
    // Per group one weight at the bottom and the rest at the top: all but one code the largest.
    Tensor W({rows, cols});
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = 0; i < cols; ++i) W.f32()[r * cols + i] = i % params.groupSize == r % params.groupSize ? -1.0f : 1.0f + 0.01f * static_cast<float>(r);
    QuantWeight q = quantize(W, params);
    q.prepare();
    Tensor D = dequantize(q);
    for (int64_t T : {9, 63}) {
      SCOPED_TRACE("bits " + std::to_string(params.bits) + " group " + std::to_string(params.groupSize) + " T " + std::to_string(T));
      std::vector<float> x(static_cast<size_t>(T * cols));
      for (int64_t t = 0; t < T; ++t)
        for (int64_t i = 0; i < cols; ++i) {
          float v;
          if (t % 3 == 0) v = -3.0f;  // coarse codes -127, all products one sign
          else if (t % 3 == 1) v = 3.0f;
          else v = i % 2 ? 3.0f : 3.0f * 126.5f / 127.0f;  // half a coarse step off: the fine codes at their ends
          x[static_cast<size_t>(t * cols + i)] = v;
        }
      for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Avx512, kernels::Path::Fast}) {
        kernels::setPath(p);
        const auto expected = expectedLinear(x, T, q, D, nullptr, 1e-4f);
        std::vector<float> y(static_cast<size_t>(T * rows));
        kernels::linear(x.data(), T, q, nullptr, y.data());
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], expected.y[i], expected.tol[i]) << "path " << static_cast<int>(p) << " at " << i;
      }
    }
  }
}

TEST(QuantSplit, EvenAndOddColumnsKeepEveryValue) {
  // Each half, dequantised, is exactly the even (or odd) columns of the
  // whole, for every affine width, both scale types and float weights; the
  // halves' groups are half the whole's and share its scales.
  const Tensor W = randomMatrix(5, 256, 17);
  std::vector<QuantWeight> kinds;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {64, 128}) kinds.push_back(quantize(W, {group, bits, QuantMode::Affine}, bits == 4 ? DType::BF16 : DType::F32));
  kinds.push_back(QuantWeight::dense(W));
  Tensor bf({5, 256}, DType::BF16);
  for (int64_t i = 0; i < W.size(); ++i) bf.data<uint16_t>()[i] = floatToBf16(W.f32()[i]);
  kinds.push_back(QuantWeight::dense(bf));
  for (auto& q : kinds) {
    q.prepare();
    const std::string what = q.quant ? "affine " + std::to_string(q.quant->bits) + " bits, groups of " + std::to_string(q.quant->groupSize)
                                     : std::string("dense ") + dtypeName(q.weight.dtype());
    const auto halves = evenAndOddColumns(q);
    ASSERT_TRUE(halves.has_value()) << what;
    const Tensor whole = dequantize(q), even = dequantize(halves->first), odd = dequantize(halves->second);
    ASSERT_EQ(even.shape(), (Shape{5, 128})) << what;
    ASSERT_EQ(odd.shape(), (Shape{5, 128})) << what;
    for (int64_t r = 0; r < 5; ++r)
      for (int64_t j = 0; j < 128; ++j) {
        ASSERT_EQ(even.f32()[r * 128 + j], whole.f32()[r * 256 + 2 * j]) << what << " row " << r << " column " << j;
        ASSERT_EQ(odd.f32()[r * 128 + j], whole.f32()[r * 256 + 2 * j + 1]) << what << " row " << r << " column " << j;
      }
    if (q.quant) {
      EXPECT_EQ(halves->first.quant->groupSize, q.quant->groupSize / 2) << what;
      EXPECT_NO_THROW(halves->first.validate("even half")) << what;
      EXPECT_NO_THROW(halves->second.validate("odd half")) << what;
    }
  }
  // Formats whose groups cannot halve give nothing: affine groups of 32
  // (16 is no group size), mx and nv codes, an odd width.
  EXPECT_FALSE(evenAndOddColumns(quantize(W, {32, 4, QuantMode::Affine})).has_value());
  EXPECT_FALSE(evenAndOddColumns(quantize(W, {32, 4, QuantMode::MxFp4})).has_value());
  EXPECT_FALSE(evenAndOddColumns(quantize(W, {16, 4, QuantMode::NvFp4})).has_value());
  EXPECT_FALSE(evenAndOddColumns(QuantWeight::dense(randomMatrix(3, 7, 2))).has_value());
}

TEST(QuantParamsCheck, RejectsCombinationsThatDoNotExist) {
  struct Case { QuantParams p; bool ok; };
  const Case cases[] = {
      {{64, 4, QuantMode::Affine}, true},  {{32, 2, QuantMode::Affine}, true},  {{128, 6, QuantMode::Affine}, true},
      {{64, 7, QuantMode::Affine}, false}, {{16, 4, QuantMode::Affine}, false}, {{32, 4, QuantMode::MxFp4}, true},
      {{64, 4, QuantMode::MxFp4}, false},  {{32, 8, QuantMode::MxFp8}, true},   {{32, 4, QuantMode::MxFp8}, false},
      {{16, 4, QuantMode::NvFp4}, true},   {{32, 4, QuantMode::NvFp4}, false},
  };
  for (const auto& c : cases) {
    if (c.ok) EXPECT_NO_THROW(checkQuantParams(c.p));
    else EXPECT_THROW(checkQuantParams(c.p), Error);
  }
}

TEST(QuantWeightCheck, ValidateNamesTheFault) {
  Tensor W = randomMatrix(4, 64, 3);
  QuantWeight q = quantize(W, {32, 4, QuantMode::Affine});
  q.biases = Tensor({4, 3});
  try {
    q.validate("layer.weight");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("layer.weight: biases must have shape [4, 2]"), std::string::npos) << e.what();
  }
  QuantWeight m = quantize(W, {32, 4, QuantMode::MxFp4});
  m.scales = Tensor({4, 2}, DType::F32);
  EXPECT_THROW(m.validate("x"), Error);
}
