#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Tensor/Kernels.h"

using namespace tensor;

namespace {

std::vector<float> randoms(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

struct PathGuard {
  ~PathGuard() { kernels::setPath(kernels::Path::Fast); }
};

void expectClose(const std::vector<float>& a, const std::vector<float>& b, float tol, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol * (1.0f + std::fabs(b[i]))) << what << " at " << i;
}

// Direct definition of a channels-last 2-D convolution, for comparison.
std::vector<float> naiveConv2d(const std::vector<float>& x, int64_t H, int64_t W, int64_t Cin, const std::vector<float>& w, const std::vector<float>& b,
                               int64_t Cout, int64_t kH, int64_t kW, int64_t sH, int64_t sW, int64_t pH, int64_t pW, int64_t groups) {
  const int64_t Ho = (H + 2 * pH - kH) / sH + 1, Wo = (W + 2 * pW - kW) / sW + 1, cinG = Cin / groups, coutG = Cout / groups;
  std::vector<float> y(static_cast<size_t>(Ho * Wo * Cout));
  for (int64_t oy = 0; oy < Ho; ++oy)
    for (int64_t ox = 0; ox < Wo; ++ox)
      for (int64_t co = 0; co < Cout; ++co) {
        double s = b[static_cast<size_t>(co)];
        const int64_t g = co / coutG;
        for (int64_t ky = 0; ky < kH; ++ky)
          for (int64_t kx = 0; kx < kW; ++kx) {
            const int64_t iy = oy * sH - pH + ky, ix = ox * sW - pW + kx;
            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
            for (int64_t ci = 0; ci < cinG; ++ci)
              s += static_cast<double>(x[static_cast<size_t>((iy * W + ix) * Cin + g * cinG + ci)]) * w[static_cast<size_t>(((co * kH + ky) * kW + kx) * cinG + ci)];
          }
        y[static_cast<size_t>((oy * Wo + ox) * Cout + co)] = static_cast<float>(s);
      }
  return y;
}

}  // namespace

TEST(Kernels, Conv2dStridesPaddingAndGroups) {
  PathGuard guard;
  struct Case { int64_t H, W, Cin, Cout, kH, kW, sH, sW, pH, pW, groups; };
  const Case cases[] = {
      {9, 7, 1, 4, 3, 3, 2, 2, 1, 1, 1},   // the first subsampling convolution
      {5, 6, 4, 4, 3, 3, 2, 2, 1, 1, 4},   // depthwise
      {4, 3, 4, 6, 1, 1, 1, 1, 0, 0, 1},   // pointwise
      {6, 6, 4, 6, 2, 3, 1, 2, 0, 1, 2},   // grouped, uneven kernel
      {1, 11, 3, 3, 1, 5, 1, 1, 0, 2, 3},  // a 1-D depthwise convolution as height one
      {1, 203, 16, 16, 1, 9, 1, 1, 0, 4, 16},  // long enough to be split over the threads
      // Output channels kept in registers, 64 and then 8 at a time: the first subsampling convolution's shape, and
      // several input channels under an uneven kernel with padding on one side.
      {9, 7, 1, 72, 3, 3, 2, 2, 1, 1, 1},
      {7, 6, 3, 16, 3, 2, 2, 1, 1, 0, 1},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    auto x = randoms(static_cast<size_t>(c.H * c.W * c.Cin), seed++);
    auto w = randoms(static_cast<size_t>(c.Cout * c.kH * c.kW * (c.Cin / c.groups)), seed++);
    auto b = randoms(static_cast<size_t>(c.Cout), seed++);
    auto expected = naiveConv2d(x, c.H, c.W, c.Cin, w, b, c.Cout, c.kH, c.kW, c.sH, c.sW, c.pH, c.pW, c.groups);
    for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Avx512, kernels::Path::Fast}) {
      kernels::setPath(p);
      std::vector<float> y(expected.size());
      kernels::conv2d(x.data(), c.H, c.W, c.Cin, w.data(), b.data(), c.Cout, c.kH, c.kW, c.sH, c.sW, c.pH, c.pW, c.groups, y.data());
      expectClose(y, expected, 1e-4f, "conv2d");
    }
  }
  EXPECT_EQ(kernels::convOutSize(3000, 3, 2, 1), 1500);
  EXPECT_EQ(kernels::convOutSize(1, 3, 2, 1), 1);
}

TEST(Kernels, Conv1dMatchesItsDefinition) {
  PathGuard guard;
  const int64_t T = 13, C = 6, K = 5;
  auto x = randoms(static_cast<size_t>(T * C), 4);
  auto w = randoms(static_cast<size_t>(C * K), 5);
  auto b = randoms(static_cast<size_t>(C), 6);
  std::vector<float> expected(static_cast<size_t>(T * C));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t c = 0; c < C; ++c) {
      double s = b[static_cast<size_t>(c)];
      for (int64_t k = 0; k < K; ++k) {
        int64_t i = t + k - 2;
        if (i >= 0 && i < T) s += x[static_cast<size_t>(i * C + c)] * w[static_cast<size_t>(c * K + k)];
      }
      expected[static_cast<size_t>(t * C + c)] = static_cast<float>(s);
    }
  std::vector<float> y(expected.size());
  kernels::conv1d(x.data(), T, C, w.data(), b.data(), C, K, 1, 2, C, y.data());
  expectClose(y, expected, 1e-5f, "depthwise conv1d");
}

TEST(Kernels, AttentionWithAndWithoutMask) {
  PathGuard guard;
  struct Shape { int64_t Tq, Tk, heads, hd; };
  // Several queries; one (decoding) against a memory with heads wider than a
  // vector and a ragged end; one against a memory long enough to be shared
  // out over the threads, with a key count no multiple of four (or of the
  // AVX-512 rows' eight); the decoder's own heads of 128; and heads wider
  // than the AVX-512 rows hold in registers, which the AVX2 rows take.
  for (const Shape shape : {Shape{5, 7, 3, 4}, Shape{1, 37, 2, 44}, Shape{1, 203, 8, 64}, Shape{1, 3, 4, 20}, Shape{1, 61, 8, 128},
                            Shape{1, 11, 2, 136}}) {
    const int64_t Tq = shape.Tq, Tk = shape.Tk, heads = shape.heads, hd = shape.hd, D = heads * hd;
    SCOPED_TRACE("Tq " + std::to_string(Tq));
    auto q = randoms(static_cast<size_t>(Tq * D), 10), k = randoms(static_cast<size_t>(Tk * D), 11), v = randoms(static_cast<size_t>(Tk * D), 12);
    std::vector<float> mask(static_cast<size_t>(Tq * Tk), 0.0f);
    for (int64_t i = 0; i < Tq; ++i)
      for (int64_t j = 0; j < Tk; ++j)
        if (j > i + 1) mask[static_cast<size_t>(i * Tk + j)] = -1e9f;
    const float scale = 0.5f;
    for (bool masked : {false, true}) {
      std::vector<float> expected(static_cast<size_t>(Tq * D));
      for (int64_t h = 0; h < heads; ++h)
        for (int64_t i = 0; i < Tq; ++i) {
          std::vector<double> s(static_cast<size_t>(Tk));
          double m = -1e300;
          for (int64_t j = 0; j < Tk; ++j) {
            double d = 0;
            for (int64_t e = 0; e < hd; ++e) d += q[static_cast<size_t>(i * D + h * hd + e)] * k[static_cast<size_t>(j * D + h * hd + e)];
            s[static_cast<size_t>(j)] = d * scale + (masked ? mask[static_cast<size_t>(i * Tk + j)] : 0.0);
            m = std::max(m, s[static_cast<size_t>(j)]);
          }
          double sum = 0;
          for (auto& x : s) { x = std::exp(x - m); sum += x; }
          for (int64_t e = 0; e < hd; ++e) {
            double o = 0;
            for (int64_t j = 0; j < Tk; ++j) o += s[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j * D + h * hd + e)];
            expected[static_cast<size_t>(i * D + h * hd + e)] = static_cast<float>(o);
          }
        }
      for (auto p : {kernels::Path::Reference, kernels::Path::Avx2, kernels::Path::Avx512, kernels::Path::Fast}) {
        kernels::setPath(p);
        std::vector<float> out(expected.size());
        kernels::attention(q.data(), D, k.data(), D, v.data(), D, Tq, Tk, heads, hd, scale, masked ? mask.data() : nullptr, out.data(), D);
        expectClose(out, expected, 1e-5f, masked ? "masked attention" : "attention");
        // Keys and values stored head by head, [heads, Tk, hd], give the same.
        std::vector<float> kh(k.size()), vh(v.size()), byHead(expected.size());
        for (int64_t h = 0; h < heads; ++h)
          for (int64_t j = 0; j < Tk; ++j)
            for (int64_t e = 0; e < hd; ++e) {
              kh[static_cast<size_t>((h * Tk + j) * hd + e)] = k[static_cast<size_t>(j * D + h * hd + e)];
              vh[static_cast<size_t>((h * Tk + j) * hd + e)] = v[static_cast<size_t>(j * D + h * hd + e)];
            }
        kernels::attention(q.data(), D, kh.data(), hd, Tk * hd, vh.data(), hd, Tk * hd, Tq, Tk, heads, hd, scale, masked ? mask.data() : nullptr,
                           byHead.data(), D);
        expectClose(byHead, expected, 1e-5f, masked ? "masked attention by head" : "attention by head");
      }
    }
  }
}

TEST(Kernels, ActivationsAndSoftmaxFastMatchReference) {
  PathGuard guard;
  // Long enough to be split over the threads, with a ragged end.
  auto x = randoms(70001, 20, 4.0f);
  x[0] = -100.0f;
  x[1] = 100.0f;
  x[2] = 0.0f;
  for (auto fn : {&kernels::silu, &kernels::sigmoid, &kernels::relu, &kernels::gelu}) {
    auto a = x, b = x;
    kernels::setPath(kernels::Path::Reference);
    fn(a.data(), static_cast<int64_t>(a.size()));
    kernels::setPath(kernels::Path::Fast);
    fn(b.data(), static_cast<int64_t>(b.size()));
    expectClose(b, a, 2e-6f, "activation");
  }
  {
    // Residual sums, split over the threads the same way.
    const auto y = randoms(x.size(), 21);
    auto sum = x, scaled = x;
    kernels::add(sum.data(), y.data(), static_cast<int64_t>(sum.size()));
    kernels::addScaled(scaled.data(), y.data(), 0.5f, static_cast<int64_t>(scaled.size()));
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(sum[i], x[i] + y[i]) << i;
      ASSERT_EQ(scaled[i], x[i] + 0.5f * y[i]) << i;
    }
  }
  {
    // The gated unit: the first half of each row times the sigmoid of the second.
    const int64_t T = 27, D = 1283;
    ASSERT_LE(static_cast<size_t>(T * 2 * D), x.size());
    std::vector<float> in(x.begin(), x.begin() + T * 2 * D), ref(static_cast<size_t>(T * D)), out(ref.size());
    kernels::setPath(kernels::Path::Reference);
    kernels::glu(in.data(), T, D, ref.data());
    EXPECT_NEAR(ref[5], in[5] / (1.0f + std::exp(-in[D + 5])), 1e-6f);
    kernels::setPath(kernels::Path::Fast);
    kernels::glu(in.data(), T, D, out.data());
    expectClose(out, ref, 2e-6f, "glu");
  }
  auto a = x, b = x;
  kernels::setPath(kernels::Path::Reference);
  kernels::softmaxRows(a.data(), 17, 59);
  kernels::setPath(kernels::Path::Fast);
  kernels::softmaxRows(b.data(), 17, 59);
  expectClose(b, a, 2e-6f, "softmax");
  float known[4] = {1.0f, -1.0f, 3.0f, -3.0f};
  kernels::gelu(known, 4);
  EXPECT_NEAR(known[0], 0.8413447f, 1e-6f);
  EXPECT_NEAR(known[1], -0.1586553f, 1e-6f);
  EXPECT_NEAR(known[2], 2.9959502f, 1e-6f);
  float s[2] = {2.0f, -2.0f};
  kernels::silu(s, 2);
  EXPECT_NEAR(s[0], 1.7615942f, 1e-6f);
  EXPECT_NEAR(s[1], -0.2384058f, 1e-6f);
}

TEST(Kernels, LayerNormAndFoldedBatchNorm) {
  std::vector<float> x = {1, 2, 3, 4, -1, -1, -1, -1};
  std::vector<float> w = {1, 1, 2, 2}, b = {0, 0, 0, 1}, y(8);
  kernels::layerNorm(x.data(), 2, 4, w.data(), b.data(), 1e-5f, y.data());
  const float s = 1.0f / std::sqrt(1.25f + 1e-5f);
  EXPECT_NEAR(y[0], -1.5f * s, 1e-5f);
  EXPECT_NEAR(y[3], 2 * 1.5f * s + 1, 1e-5f);
  EXPECT_NEAR(y[4], 0.0f, 1e-6f);
  EXPECT_NEAR(y[7], 1.0f, 1e-6f);
  {
    // Rows of a realistic width, offset far from zero, with and without the affine part, both paths.
    PathGuard guard;
    const int64_t T = 70, D = 1283;
    auto big = randoms(static_cast<size_t>(T * D), 31, 3.0f);
    for (auto& v : big) v += 40.0f;
    auto gw = randoms(static_cast<size_t>(D), 32), gb = randoms(static_cast<size_t>(D), 33);
    for (bool affine : {true, false}) {
      std::vector<float> ref(big.size()), out(big.size());
      kernels::setPath(kernels::Path::Reference);
      kernels::layerNorm(big.data(), T, D, affine ? gw.data() : nullptr, affine ? gb.data() : nullptr, 1e-5f, ref.data());
      kernels::setPath(kernels::Path::Fast);
      kernels::layerNorm(big.data(), T, D, affine ? gw.data() : nullptr, affine ? gb.data() : nullptr, 1e-5f, out.data());
      expectClose(out, ref, 2e-5f, affine ? "layer norm" : "layer norm without weights");
    }
  }
  std::vector<float> c = {1, 2, 3, 4}, scale = {2, -1}, shift = {1, 0};
  kernels::channelAffine(c.data(), 2, 2, scale.data(), shift.data());
  EXPECT_EQ(c, (std::vector<float>{3, -2, 7, -4}));
}

// The residual sum and the normalisation after it in one pass give what the
// two passes give, bit for bit: on both paths, below and above the size that
// is shared out over the threads, into another buffer or in place.
TEST(Kernels, ResidualSumThenLayerNormInOnePass) {
  PathGuard guard;
  const int64_t D = 1283;
  auto gw = randoms(static_cast<size_t>(D), 42), gb = randoms(static_cast<size_t>(D), 43);
  for (auto p : {kernels::Path::Reference, kernels::Path::Fast})
    for (int64_t T : {3, 70})
      for (float s : {0.5f, 1.0f})
        for (bool inPlace : {false, true}) {
          SCOPED_TRACE("T " + std::to_string(T) + " s " + std::to_string(s) + (inPlace ? " in place" : ""));
          kernels::setPath(p);
          auto x = randoms(static_cast<size_t>(T * D), 44, 2.0f), r = randoms(x.size(), 45, 2.0f);
          auto twoPasses = x, onePass = x;
          std::vector<float> expected(x.size()), got(x.size());
          kernels::addScaled(twoPasses.data(), r.data(), s, T * D);
          kernels::layerNorm(twoPasses.data(), T, D, gw.data(), gb.data(), 1e-5f, expected.data());
          kernels::addScaledLayerNorm(onePass.data(), r.data(), s, T, D, gw.data(), gb.data(), 1e-5f, inPlace ? onePass.data() : got.data());
          EXPECT_EQ(inPlace ? onePass : got, expected);
          if (!inPlace) {
            EXPECT_EQ(onePass, twoPasses) << "the sum stays in x";
          }
        }
}

// Both products on every path against the plain loops, with operands that
// lie inside wider rows (as attention's heads lie in the rows of all heads):
// shapes off the AVX-512 tiles' 6 rows and 32-wide strips, and an inner
// size of one. What lies between C's rows must stay as it was.
TEST(Kernels, MatrixProductsBothPaths) {
  PathGuard guard;
  struct Case { int64_t M, N, K, pad; };
  for (const Case c : {Case{9, 11, 13, 0}, Case{70, 45, 160, 5}, Case{33, 64, 1, 3}, Case{3, 97, 40, 1}}) {
    const int64_t lda = c.K + c.pad, ldbT = c.K + 2 * c.pad, ldbN = c.N + c.pad, ldc = c.N + c.pad;
    auto A = randoms(static_cast<size_t>(c.M * lda), 30), Bt = randoms(static_cast<size_t>(c.N * ldbT), 31),
         Bn = randoms(static_cast<size_t>(c.K * ldbN), 32);
    for (int nn = 0; nn < 2; ++nn) {
      auto run = [&](kernels::Path p) {
        kernels::setPath(p);
        std::vector<float> C(static_cast<size_t>(c.M * ldc), -3.0f);
        if (nn) kernels::matmulNN(A.data(), lda, Bn.data(), ldbN, C.data(), ldc, c.M, c.N, c.K);
        else kernels::matmulNT(A.data(), lda, Bt.data(), ldbT, C.data(), ldc, c.M, c.N, c.K);
        return C;
      };
      const auto ref = run(kernels::Path::Reference);
      for (auto p : {kernels::Path::Avx2, kernels::Path::Avx512, kernels::Path::Fast}) {
        const std::string what = std::string(nn ? "matmulNN " : "matmulNT ") + std::to_string(c.M) + "x" + std::to_string(c.N) + "x" +
                                 std::to_string(c.K) + " path " + std::to_string(static_cast<int>(p));
        const auto got = run(p);
        expectClose(got, ref, 1e-5f, what);
        for (int64_t i = 0; i < c.M; ++i)
          for (int64_t j = c.N; j < ldc; ++j) ASSERT_EQ(got[static_cast<size_t>(i * ldc + j)], -3.0f) << what << " wrote past row " << i;
      }
    }
  }
}
