// Whisper's own products (tiles, bf16 pairs, widened float16 rows) against
// the reference kernels, at sizes that take every path and their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Tensor/Kernels.h"
#include "Whisper/WhisperProducts.h"

using tensor::Tensor;
namespace kernels = tensor::kernels;

namespace {

std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

Tensor halves(int64_t rows, int64_t cols, uint32_t seed) {
  Tensor t({rows, cols}, tensor::DType::F16);
  const auto v = noise(static_cast<size_t>(rows * cols), seed);
  for (int64_t i = 0; i < t.size(); ++i) t.data<uint16_t>()[i] = tensor::floatToHalf(v[static_cast<size_t>(i)] / std::sqrt(static_cast<float>(cols)));
  return t;
}

// The reference path's answer, then the fast one's, with the largest difference relative to the largest value.
template <class F>
float relativeDifference(size_t n, const F& run) {
  std::vector<float> want(n), got(n);
  kernels::setPath(kernels::Path::Reference);
  run(want.data());
  kernels::setPath(kernels::Path::Fast);
  run(got.data());
  float diff = 0, top = 0;
  for (size_t i = 0; i < n; ++i) {
    const float d = std::fabs(want[i] - got[i]);
    diff = std::isnan(d) ? INFINITY : std::max(diff, d);  // std::max would pass a NaN over
    top = std::max(top, std::fabs(want[i]));
  }
  return diff / top;
}

}  // namespace

TEST(WhisperProducts, FloatSixteenProductsMatchTheReference) {
  struct Case {
    int64_t T, rows, cols;
  };
  // Tiles (rows and columns in 32s, a last partial frame tile; columns past one cache piece), bf16 pairs
  // (sizes the tiles do not take), widened rows (few frames).
  // Frames are multiplied four strips at a time (several steps, a last short one, with blocks of rows); rows wider
  // than the widest piece go in column ranges, each range's sums added to the last.
  for (const Case c : {Case{75, 96, 160}, Case{33, 64, 1536 + 32}, Case{40, 48, 80}, Case{1, 70, 1280}, Case{5, 33, 50}, Case{200, 100, 64},
                       Case{150, 24, 1600}, Case{170, 30, 5120 + 96}}) {
    const Tensor w = halves(c.rows, c.cols, 7);
    const auto W = tensor::QuantWeight::dense(w);
    const auto x = noise(static_cast<size_t>(c.T * c.cols), 3);
    const auto bias = noise(static_cast<size_t>(c.rows), 5);
    const float d = relativeDifference(static_cast<size_t>(c.T * c.rows),
                                       [&](float* y) { whisper::linearHalf(x.data(), c.T, W, bias.data(), y); });
    EXPECT_LT(d, 1e-2f) << c.T << " x " << c.rows << " x " << c.cols;
  }
}

// Few frames stream the float16 rows, several rows at a time against every
// frame: every count of frames they take, rows that end in part of a group of
// rows, columns that end in part of a vector (or are fewer than one), on the
// AVX2 path and the fast one.
TEST(WhisperProducts, FloatSixteenRowsAgainstFewFramesMatchTheReference) {
  struct Case {
    int64_t T, rows, cols;
  };
  const Case cases[] = {{1, 7, 1283}, {1, 4, 64}, {2, 9, 203}, {3, 5, 35}, {4, 11, 96}, {5, 3, 7}, {6, 2, 257}, {7, 4, 40}, {8, 13, 165}};
  for (const auto path : {kernels::Path::Avx2, kernels::Path::Fast})
    for (const Case c : cases) {
      const auto W = tensor::QuantWeight::dense(halves(c.rows, c.cols, 41));
      const auto x = noise(static_cast<size_t>(c.T * c.cols), 43);
      const auto bias = noise(static_cast<size_t>(c.rows), 47);
      std::vector<float> want(static_cast<size_t>(c.T * c.rows)), got(want.size(), NAN);
      kernels::setPath(kernels::Path::Reference);
      whisper::linearHalf(x.data(), c.T, W, bias.data(), want.data());
      kernels::setPath(path);
      whisper::linearHalf(x.data(), c.T, W, bias.data(), got.data());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::fabs(want[i])))
            << static_cast<int>(path) << " path, " << c.T << " x " << c.rows << " x " << c.cols << ", output " << i;
    }
  kernels::setPath(kernels::Path::Fast);
}

// A decoding step's query, key and value in one job: each as linearHalf gives
// it alone, for float16 rows (one and few frames) and packed ones.
TEST(WhisperProducts, SeveralProductsOfOneInputAsEachAlone) {
  const int64_t cols = 192;
  for (int bits : {0, 4, 8})
    for (int64_t T : {1, 2, 4, 7}) {
      std::vector<tensor::QuantWeight> weights;
      for (int64_t rows : {64, 33, 80}) {
        const Tensor w = halves(rows, cols, static_cast<uint32_t>(20 + rows));
        weights.push_back(bits ? tensor::quantize(w, tensor::QuantParams{64, bits, tensor::QuantMode::Affine}, tensor::DType::F16)
                               : tensor::QuantWeight::dense(w));
        weights.back().prepare();
      }
      const auto x = noise(static_cast<size_t>(T * cols), 9);
      const auto bias = noise(80, 10);
      std::vector<std::vector<float>> alone, together;
      std::vector<whisper::Product> products;
      for (auto& W : weights) {
        alone.emplace_back(static_cast<size_t>(T * W.rows));
        together.emplace_back(static_cast<size_t>(T * W.rows), NAN);
        whisper::linearHalf(x.data(), T, W, bias.data(), alone.back().data());
        products.push_back({&W, bias.data(), together.back().data()});
      }
      whisper::linearHalf(x.data(), T, products);
      for (size_t i = 0; i < weights.size(); ++i) EXPECT_EQ(together[i], alone[i]) << bits << " bits, " << T << " frames, matrix " << i;
    }
}

TEST(WhisperProducts, PackedProductsMatchTheReference) {
  struct Case {
    int64_t T, rows, cols;
  };
  // Frames in several steps of strips and a last short one; rows wider than the widest piece in column ranges of whole groups.
  for (const Case c : {Case{45, 64, 256}, Case{170, 30, 5120 + 128}})
    for (int bits : {4, 8}) {
      auto W = tensor::quantize(halves(c.rows, c.cols, 11), tensor::QuantParams{64, bits, tensor::QuantMode::Affine}, tensor::DType::F16);
      W.prepare();
      const auto x = noise(static_cast<size_t>(c.T * c.cols), 3);
      const auto bias = noise(static_cast<size_t>(c.rows), 5);
      const float d = relativeDifference(static_cast<size_t>(c.T * c.rows),
                                         [&](float* y) { whisper::linearHalf(x.data(), c.T, W, bias.data(), y); });
      EXPECT_LT(d, 1e-2f) << bits << " bits, " << c.T << " x " << c.rows << " x " << c.cols;
    }
}

TEST(WhisperProducts, SeveralProductsOfTheSameFramesMatchTheReference) {
  const int64_t T = 150, cols = 256;
  const auto x = noise(static_cast<size_t>(T * cols), 3);
  const auto bias = noise(96, 5);
  const auto W1 = tensor::QuantWeight::dense(halves(64, cols, 7));
  auto W2 = tensor::quantize(halves(96, cols, 11), tensor::QuantParams{64, 4, tensor::QuantMode::Affine}, tensor::DType::F16);
  W2.prepare();
  const auto W3 = tensor::QuantWeight::dense(halves(36, cols, 13));
  const Tensor dense = halves(40, cols, 17).toF32();
  const auto W4 = tensor::QuantWeight::dense(dense);
  // What each output held before: the accumulating products add to it.
  const auto before = noise(static_cast<size_t>(T * 96), 19);
  struct Case {
    const char* what;
    const tensor::QuantWeight* last;
    bool accumulatingGelu;
  };
  // Products taken together (float16 and packed weights, with and without a bias or the activation, some
  // accumulating); with f32 weights among them, or the activation of an accumulating product, they go one by one.
  for (const Case c : {Case{"all in pieces", &W3, false}, Case{"with f32 weights", &W4, false}, Case{"with an accumulating gelu", &W3, true}}) {
    const int64_t rows[] = {64, 96, c.last->rows};
    const float d = relativeDifference(static_cast<size_t>(T * (64 + 96 + c.last->rows)), [&](float* y) {
      float* y1 = y;
      float* y2 = y1 + T * rows[0];
      float* y3 = y2 + T * rows[1];
      std::copy(before.begin(), before.begin() + T * rows[1], y2);
      std::copy(before.begin(), before.begin() + T * rows[2], y3);
      const whisper::Product products[] = {
          {&W1, bias.data(), y1, false, true}, {&W2, nullptr, y2, true, c.accumulatingGelu}, {c.last, bias.data(), y3, true}};
      whisper::linearHalf(x.data(), T, products);
    });
    EXPECT_LT(d, 1e-2f) << c.what;
  }
}

// A convolution's windows read where they lie in its input (frame t's
// values from x + t * ldx, overlapping at stride 1): the same sums as the
// windows copied out, on every path, for few frames and for many, float16
// and packed weights.
TEST(WhisperProducts, FramesAtAStrideAsTheFramesGathered) {
  const int64_t in = 64, kernel = 3, cols = kernel * in;
  const auto W16 = tensor::QuantWeight::dense(halves(40, cols, 23));
  auto W4 = tensor::quantize(halves(40, cols, 29), tensor::QuantParams{64, 4, tensor::QuantMode::Affine}, tensor::DType::F16);
  W4.prepare();
  const auto bias = noise(40, 31);
  for (const auto path : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Fast})
    for (const tensor::QuantWeight* W : {&W16, static_cast<const tensor::QuantWeight*>(&W4)})
      for (int64_t stride : {1, 2})
        for (int64_t T : {4, 150}) {
          kernels::setPath(path);
          const int64_t ldx = stride * in;
          const auto x = noise(static_cast<size_t>((T - 1) * ldx + cols), 37);
          std::vector<float> windows(static_cast<size_t>(T * cols));
          for (int64_t t = 0; t < T; ++t) std::copy(x.begin() + t * ldx, x.begin() + t * ldx + cols, windows.begin() + t * cols);
          std::vector<float> want(static_cast<size_t>(T * 40)), got(want.size(), NAN);
          const whisper::Product gathered[] = {{W, bias.data(), want.data(), false, true}};
          whisper::linearHalf(windows.data(), T, gathered);
          const whisper::Product strided[] = {{W, bias.data(), got.data(), false, true}};
          whisper::linearHalf(x.data(), ldx, T, strided);
          EXPECT_EQ(got, want) << static_cast<int>(path) << " path, " << (W == &W4 ? "4-bit" : "float16") << ", stride " << stride << ", " << T
                               << " frames";
        }
  kernels::setPath(kernels::Path::Fast);
}

TEST(WhisperProducts, SelfAttentionMatchesTheReference) {
  struct Case {
    int64_t T, heads, hd;
    float offset;      // added to the scores of `key` (-1: every key) through each head's first dimension
    int64_t key = -1;
  };
  // An odd number of frames leaves a key pair half empty; heads of 40 end in
  // part of a vector, and 33 frames leave one key in the last strip of 32.
  // Scores all far below zero (-112 and more, whose e^x is no float) give
  // nothing but zeros where the softmax's largest score takes in a key past
  // the last; one key's score far above the first 32 keys' overflows where
  // their largest is the one taken.
  for (const Case c : {Case{100, 3, 64, 0}, Case{32, 2, 32, 0}, Case{20, 2, 16, 0}, Case{45, 3, 48, 0}, Case{33, 2, 40, 0}, Case{77, 2, 64, -112.5f},
                       Case{77, 2, 64, 100, 50}}) {
    const int64_t ld = c.heads * c.hd + 8;  // rows wider than the heads, as in a fused layout
    auto q = noise(static_cast<size_t>(c.T * ld), 1), k = noise(static_cast<size_t>(c.T * ld), 2), v = noise(static_cast<size_t>(c.T * ld), 3);
    // Both factors exact in bf16, so the offset is exact in every path's products.
    if (c.offset != 0)
      for (int64_t t = 0; t < c.T; ++t)
        for (int64_t h = 0; h < c.heads; ++h) {
          q[static_cast<size_t>(t * ld + h * c.hd)] = c.offset * std::sqrt(static_cast<float>(c.hd)) / 32;
          if (c.key < 0 || t == c.key) k[static_cast<size_t>(t * ld + h * c.hd)] = 32;
        }
    const float d = relativeDifference(static_cast<size_t>(c.T * ld), [&](float* out) {
      std::fill(out, out + c.T * ld, 0.0f);
      whisper::selfAttention(q.data(), k.data(), v.data(), ld, c.T, c.heads, c.hd, out);
    });
    // bf16 products where the processor has them (AMX has AVX-512 BF16 too), f32 ones elsewhere.
    const float tolerance = kernels::detail::cpuHasAvx512Bf16() ? 2e-2f : 1e-5f;
    EXPECT_LT(d, tolerance) << c.T << " frames, " << c.heads << " heads of " << c.hd << ", offset " << c.offset << " at key " << c.key;
  }
}

TEST(WhisperProducts, AttentionExpIsCloseToTheExactOne) {
  struct Range {
    float from, to;  // x in [from, to], 4001 points
    double relative, absolute;
  };
  // The scores' distances from their row's largest: near it (most weight),
  // far, and past where e^x stops being a normal float.
  for (const Range r : {Range{-1e-3f, 0, 1e-4, 0}, Range{-1, 0, 1e-4, 0}, Range{-20, -1, 1e-4, 0}, Range{-87, -20, 1e-4, 0},
                        Range{-1e6f, -88, 0, 0x1p-125}}) {
    std::vector<float> x;
    for (int i = 0; i <= 4000; ++i) x.push_back(r.from + (r.to - r.from) * static_cast<float>(i) / 4000);
    std::vector<float> y(x.size(), NAN);
    whisper::attentionExp(x.data(), static_cast<int64_t>(x.size()), y.data());
    for (size_t i = 0; i < x.size(); ++i) {
      const double exact = std::exp(static_cast<double>(x[i]));
      ASSERT_GE(y[i], 0.0f) << x[i];
      ASSERT_LE(std::fabs(y[i] - exact), r.relative * exact + r.absolute) << x[i];
    }
  }
}

TEST(WhisperProducts, AttentionOverFramesMatchesTheReference) {
  struct Case {
    int64_t frames, heads, hd;
  };
  // Turbo's shape (frames in a last part block, pieces per head), one frame, a
  // single block's part, whole blocks only, heads the wide registers do not
  // hold whole (48) or at all (144), and one narrower than a vector.
  for (const Case c : {Case{1500, 20, 64}, Case{1, 2, 64}, Case{5, 3, 16}, Case{64, 2, 32}, Case{77, 2, 48}, Case{40, 1, 144}, Case{33, 4, 8}}) {
    const int64_t ld = c.heads * c.hd + 8;  // the frames' rows wider than the heads
    auto k = noise(static_cast<size_t>(c.frames * ld), 2), v = noise(static_cast<size_t>(c.frames * ld), 3);
    // Large scores, so that a wrong maximum or a padding key let in shows.
    const auto q = noise(static_cast<size_t>(c.heads * c.hd), 1);
    // Each path's packing into room that held NaNs, so that a word it leaves unwritten shows.
    whisper::FrameKeys kv, first;
    kernels::setPath(kernels::Path::Reference);
    whisper::packFrameKeys(k.data(), v.data(), ld, c.frames, c.heads, c.hd, first);
    const auto rounded = [](std::vector<float> x) {
      for (auto& f : x) f = tensor::halfToFloat(tensor::floatToHalf(f));
      return x;
    };
    const auto k16 = rounded(k), v16 = rounded(v);
    // The reference over the same keys and values as float16 gives them.
    std::vector<float> want(static_cast<size_t>(c.heads * c.hd));
    kernels::attention(q.data(), c.heads * c.hd, k16.data(), ld, v16.data(), ld, 1, c.frames, c.heads, c.hd, 0.7f, nullptr, want.data(),
                       c.heads * c.hd);
    for (const auto path : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Fast}) {
      kernels::setPath(path);
      kv.keys.assign(first.keys.size(), 0x7e00);
      kv.values.assign(first.values.size(), 0x7e00);
      whisper::packFrameKeys(k.data(), v.data(), ld, c.frames, c.heads, c.hd, kv);
      EXPECT_TRUE(kv.keys == first.keys && kv.values == first.values) << c.frames << " frames, path " << static_cast<int>(path);
      std::vector<float> got(want.size(), NAN);
      whisper::attendFrames(q.data(), kv, 0.7f, got.data());
      float diff = 0;
      for (size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::fabs(got[i] - want[i]));
      EXPECT_LT(diff, 1e-4f) << c.frames << " frames, " << c.heads << " heads of " << c.hd << ", path " << static_cast<int>(path);
    }
    kernels::setPath(kernels::Path::Fast);
  }
}

TEST(WhisperProducts, GeluMatchesTheExactOne) {
  std::vector<float> x;
  for (int i = -20000; i <= 20000; ++i) x.push_back(static_cast<float>(i) * 0.0007f);
  for (float edge : {-200.0f, -30.0f, -9.0f, 9.0f, 30.0f, 200.0f, 0.0f, -0.0f}) x.push_back(edge);
  std::vector<float> y = x;
  whisper::gelu(y.data(), static_cast<int64_t>(y.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    const double exact = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    ASSERT_NEAR(y[i], exact, 3e-6 * std::max(1.0, std::fabs(exact))) << x[i];
  }
}
