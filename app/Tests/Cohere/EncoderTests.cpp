#include <gtest/gtest.h>

#include <cmath>

#include "Cohere/CohereTranscribeEncoder.h"
#include "Tensor/Kernels.h"
#include "Tensor/Safetensors.h"

using namespace cohere;
using tensor::Tensor;

namespace {

const tensor::TensorMap& reference() {
  static const tensor::TensorMap ref = tensor::readSafetensors(std::string(COHERE_REFERENCE_DIR) + "/encoder.safetensors");
  return ref;
}

CohereTranscribeAudioEncoderConfig referenceConfig() { return {16, 2, 2, 5, 2, 6, 4, 8, 16}; }

class Root : public tensor::Module {
 public:
  explicit Root(const CohereTranscribeAudioEncoderConfig& c) : Module("Root"), encoder(c) { addChild("encoder", encoder); }
  ConformerEncoder encoder;
};

std::unique_ptr<Root> loaded() {
  auto r = std::make_unique<Root>(referenceConfig());
  tensor::TensorMap w;
  for (const auto& [name, t] : reference())
    if (name.rfind("encoder.", 0) == 0) w[name] = t;
  r->update(w);
  r->eval();
  return r;
}

void expectMatches(const Tensor& ours, const Tensor& theirs, float tol, const char* what) {
  ASSERT_EQ(ours.shape(), theirs.shape()) << what;
  for (int64_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours.f32()[i], theirs.f32()[i], tol) << what << " at " << i;
}

}  // namespace

TEST(CohereEncoder, MatchesTheNumpyReferenceOnBothPaths) {
  auto r = loaded();
  for (auto path : {tensor::kernels::Path::Reference, tensor::kernels::Path::Fast}) {
    tensor::kernels::setPath(path);
    auto [hidden, len] = r->encoder(reference().at("input.features"));
    EXPECT_EQ(len, reference().at("output.lengths").data<int32_t>()[0]);
    expectMatches(hidden, reference().at("output.hidden"), 2e-4f, "full length");
    // A shorter valid length masks the padded frames the same way the reference does.
    auto [masked, mlen] = r->encoder(reference().at("input.features"), 30);
    EXPECT_EQ(mlen, 4);
    expectMatches(masked, reference().at("output.hidden_length30"), 2e-4f, "length 30");
  }
  tensor::kernels::setPath(tensor::kernels::Path::Fast);
}

TEST(CohereEncoder, SubsampledLengths) {
  auto r = loaded();
  struct Case { int64_t frames; int64_t out; };
  const Case cases[] = {{8, 1}, {9, 2}, {1, 1}, {61, 8}, {1601, 201}};
  for (const auto& c : cases) {
    auto [hidden, len] = r->encoder(Tensor({1, 16, c.frames}));
    EXPECT_EQ(hidden.dim(1), c.out) << c.frames;
    EXPECT_EQ(len, c.out) << c.frames;
  }
  EXPECT_THROW(r->encoder(Tensor({1, 15, 10})), tensor::Error);
  EXPECT_THROW(r->encoder(Tensor({16, 10})), tensor::Error);
}

TEST(CohereEncoder, PositionTableIsCachedAndGrowsOnce) {
  // Each call hands out a read-only view of the cached table; a view taken
  // before the table grows still reads its rows after.
  RelPositionalEncoding pe(16, 6);
  const Tensor one = pe(1);
  ASSERT_EQ(one.shape(), (tensor::Shape{1, 1, 16}));
  for (int c = 0; c < 16; ++c) EXPECT_EQ(one.f32()[c], c % 2 ? 1.0f : 0.0f);  // relative position 0
  EXPECT_EQ(pe.rebuilds(), 1);
  EXPECT_EQ(pe.table().dim(1), 11);  // at least maxLen positions each way
  const Tensor small = pe(4);
  EXPECT_EQ(pe.rebuilds(), 1);
  pe(9);
  EXPECT_EQ(pe.rebuilds(), 2);
  const Tensor again = pe(4);
  EXPECT_EQ(pe.rebuilds(), 2);
  ASSERT_EQ(again.shape(), small.shape());
  for (int64_t i = 0; i < small.size(); ++i) EXPECT_NEAR(again.f32()[i], small.f32()[i], 1e-6f);
  // Rows run from relative position L-1 down to -(L-1): sines change sign, cosines do not.
  EXPECT_NEAR(small.f32()[0 * 16 + 0], -small.f32()[6 * 16 + 0], 1e-6f);
  EXPECT_NEAR(small.f32()[0 * 16 + 1], small.f32()[6 * 16 + 1], 1e-6f);
}

TEST(CohereEncoder, LongTakesSubsampleAsOneWholeConvolution) {
  // Long enough for the first convolution to run in several bands, with valid
  // lengths that end inside a band, on a band's edge and past the input.
  auto r = loaded();
  const auto& s = r->encoder.subsampling;
  const int64_t F = 16, T = 611, C = s.conv0.out;
  Tensor features({1, F, T});
  for (int64_t i = 0; i < features.size(); ++i) features.f32()[i] = std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
  auto mask = [](std::vector<float>& x, int64_t rows, int64_t rowSize, double length) {
    for (int64_t t = 0; t < rows; ++t)
      if (!(static_cast<double>(t) < length)) std::fill(x.begin() + t * rowSize, x.begin() + (t + 1) * rowSize, 0.0f);
  };
  auto next = [](double l) { return (l - 1.0) / 2.0 + 1.0; };
  for (int32_t length : {611, 517, 257, 700}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<float> x(static_cast<size_t>(T * F));
    for (int64_t m = 0; m < F; ++m)
      for (int64_t t = 0; t < T; ++t) x[static_cast<size_t>(t * F + m)] = features.f32()[m * T + t];
    double len = length;
    mask(x, T, F, len);
    int64_t H = tensor::kernels::convOutSize(T, 3, 2, 1), W = tensor::kernels::convOutSize(F, 3, 2, 1);
    std::vector<float> y(static_cast<size_t>(H * W * C));
    s.conv0.forward(x.data(), T, F, y.data());
    tensor::kernels::relu(y.data(), static_cast<int64_t>(y.size()));
    for (int stage = 0; stage < 2; ++stage) {
      len = next(len);
      mask(y, H, W * C, len);
      const int64_t H2 = tensor::kernels::convOutSize(H, 3, 2, 1), W2 = tensor::kernels::convOutSize(W, 3, 2, 1);
      std::vector<float> z(static_cast<size_t>(H2 * W2 * C)), p(z.size());
      (stage == 0 ? s.conv2 : s.conv5).forward(y.data(), H, W, z.data());
      (stage == 0 ? s.conv3 : s.conv6).forward(z.data(), H2, W2, p.data());
      tensor::kernels::relu(p.data(), static_cast<int64_t>(p.size()));
      y = std::move(p);
      H = H2;
      W = W2;
    }
    auto [ours, outLen] = s(features, length);
    EXPECT_EQ(outLen, static_cast<int32_t>(next(len)));
    mask(y, H, W * C, outLen);
    std::vector<float> flat(y.size());
    for (int64_t t = 0; t < H; ++t)
      for (int64_t w = 0; w < W; ++w)
        for (int64_t c = 0; c < C; ++c) flat[static_cast<size_t>(t * C * W + c * W + w)] = y[static_cast<size_t>((t * W + w) * C + c)];
    Tensor expected({1, H, s.featOut});
    s.out.forward(flat.data(), H, expected.f32());
    expectMatches(ours, expected, 0.0f, "subsampled");
  }
}

TEST(CohereEncoder, AttentionOverManyFramesMatchesItsDefinition) {
  // Enough frames for several blocks of query rows and a ragged last one,
  // with padded frames masked, against the relative-position attention
  // written out in doubles.
  const int heads = 2, D = 8, dK = D / heads;
  const int64_t T = 150, valid = 131;
  RelPositionMultiHeadAttention attn(heads, D);
  tensor::TensorMap w;
  uint32_t seed = 1;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f;
  };
  for (const auto& p : attn.parameterList()) {
    Tensor t(p.shape);
    for (int64_t i = 0; i < t.size(); ++i) t.f32()[i] = next();
    w[p.name] = t;
  }
  attn.update(w);
  attn.eval();
  std::vector<float> x(static_cast<size_t>(T * D));
  for (auto& v : x) v = next();
  const Tensor pos = RelPositionalEncoding(D, 16)(T);
  std::vector<uint8_t> mask(static_cast<size_t>(T * T));
  for (int64_t i = 0; i < T; ++i)
    for (int64_t j = 0; j < T; ++j) mask[static_cast<size_t>(i * T + j)] = i >= valid || j >= valid;
  // The three projections, then the heads by their definition.
  auto project = [](const Tensor& weight, const Tensor* bias, const float* in, int64_t rows, int64_t inW, int64_t outW) {
    std::vector<double> out(static_cast<size_t>(rows * outW));
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t o = 0; o < outW; ++o) {
        double s = bias ? bias->f32()[o] : 0.0;
        for (int64_t i = 0; i < inW; ++i) s += static_cast<double>(in[r * inW + i]) * weight.f32()[o * inW + i];
        out[static_cast<size_t>(r * outW + o)] = s;
      }
    return out;
  };
  const auto qkv = project(w.at("qkv_proj.weight"), &w.at("qkv_proj.bias"), x.data(), T, D, 3 * D);
  const auto p = project(w.at("pos_proj.weight"), nullptr, pos.f32(), 2 * T - 1, D, D);
  std::vector<float> attended(static_cast<size_t>(T * D), 0.0f);
  const float* u = w.at("pos_bias_u").f32();
  const float* vb = w.at("pos_bias_v").f32();
  for (int h = 0; h < heads; ++h)
    for (int64_t i = 0; i < T; ++i) {
      std::vector<double> s(static_cast<size_t>(T));
      double top = -1e300;
      for (int64_t j = 0; j < T; ++j) {
        double ac = 0, bd = 0;
        for (int e = 0; e < dK; ++e) {
          const double q = qkv[static_cast<size_t>(i * 3 * D + h * dK + e)];
          ac += (q + u[h * dK + e]) * qkv[static_cast<size_t>(j * 3 * D + D + h * dK + e)];
          bd += (q + vb[h * dK + e]) * p[static_cast<size_t>((T - 1 - i + j) * D + h * dK + e)];
        }
        s[static_cast<size_t>(j)] = (ac + bd) / std::sqrt(static_cast<double>(dK)) + (mask[static_cast<size_t>(i * T + j)] ? -1e9 : 0.0);
        top = std::max(top, s[static_cast<size_t>(j)]);
      }
      double sum = 0;
      for (auto& v : s) sum += (v = std::exp(v - top));
      for (int e = 0; e < dK; ++e) {
        double o = 0;
        for (int64_t j = 0; j < T; ++j)
          if (!mask[static_cast<size_t>(i * T + j)]) o += s[static_cast<size_t>(j)] / sum * qkv[static_cast<size_t>(j * 3 * D + 2 * D + h * dK + e)];
        attended[static_cast<size_t>(i * D + h * dK + e)] = static_cast<float>(o);
      }
    }
  const auto expected = project(w.at("out_proj.weight"), &w.at("out_proj.bias"), attended.data(), T, D, D);
  for (auto path : {tensor::kernels::Path::Reference, tensor::kernels::Path::Fast}) {
    tensor::kernels::setPath(path);
    std::vector<float> y(static_cast<size_t>(T * D));
    attn(x.data(), T, pos, &mask, y.data());
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected[i], 1e-4) << "at " << i;
  }
  tensor::kernels::setPath(tensor::kernels::Path::Fast);
}
