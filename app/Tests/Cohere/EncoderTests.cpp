/*
 * Checks the audio encoder as a whole and in its parts: subsampling, relative positions and
 * attention. The whole encoder is compared with stored reference tensors, while the parts are
 * compared with plain calculations written out in the tests. Fixed seeds and formulas make the
 * inputs the same on each run. The kernel path is state shared by the whole program, so tests that
 * switch it set it to Fast at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "Cohere/CohereTranscribeEncoder.h"
#include "Tensor/Kernels.h"
#include "Tensor/Safetensors.h"

using namespace cohere;
using tensor::Tensor;

namespace {

// Read once and then shared. Name prefixes separate the weights ("encoder.") from the inputs and
// expected results.
const tensor::TensorMap& reference() {
  static const tensor::TensorMap ref = tensor::readSafetensors(std::string(COHERE_REFERENCE_DIR) + "/encoder.safetensors");
  return ref;
}

// The values are matched by position, so their order matters. Input features must have 16 rows to
// fit.
CohereTranscribeAudioEncoderConfig referenceConfig() { return {16, 2, 2, 5, 2, 6, 4, 8, 16}; }

// Exists to put the encoder under the child name "encoder", which gives its parameters the prefix
// used in the reference file.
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

// Shapes are compared first because the loop uses one size to index both tensors. A failed ASSERT
// leaves this helper only, not the calling test, and a tolerance of 0 demands equal values.
void expectMatches(const Tensor& ours, const Tensor& theirs, float tol, const char* what) {
  ASSERT_EQ(ours.shape(), theirs.shape()) << what;
  for (int64_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours.f32()[i], theirs.f32()[i], tol) << what << " at " << i;
}

}  // namespace

TEST(CohereEncoder, MatchesTheNumpyReferenceOnBothPaths) {
  auto r = loaded();
  // Both kernel paths must meet the same tolerance against the same stored result.
  for (auto path : {tensor::kernels::Path::Reference, tensor::kernels::Path::Fast}) {
    tensor::kernels::setPath(path);
    auto [hidden, len] = r->encoder(reference().at("input.features"));
    EXPECT_EQ(len, reference().at("output.lengths").data<int32_t>()[0]);
    expectMatches(hidden, reference().at("output.hidden"), 2e-4f, "full length");
    // A shorter valid length masks the padded frames the same way the reference does.
    auto [masked, mlen] = r->encoder(reference().at("input.features"), 30);
    // Each of the three stages halves the length, rounding up: 30, 15, 8, 4.
    EXPECT_EQ(mlen, 4);
    expectMatches(masked, reference().at("output.hidden_length30"), 2e-4f, "length 30");
  }
  tensor::kernels::setPath(tensor::kernels::Path::Fast);
}

TEST(CohereEncoder, SubsampledLengths) {
  auto r = loaded();
  struct Case { int64_t frames; int64_t out; };
  // The three stages give 9, 5, 3, 2 but 8, 4, 2, 1, so one extra frame can add an output row. A
  // single frame still yields one row.
  const Case cases[] = {{8, 1}, {9, 2}, {1, 1}, {61, 8}, {1601, 201}};
  for (const auto& c : cases) {
    auto [hidden, len] = r->encoder(Tensor({1, 16, c.frames}));
    EXPECT_EQ(hidden.dim(1), c.out) << c.frames;
    EXPECT_EQ(len, c.out) << c.frames;
  }
  // Rejected inputs: 15 feature rows where 16 are needed, then a tensor without the batch
  // dimension.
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
  // Four frames need 2 * 4 - 1 = 7 rows, which fit in the 11 already built, so nothing is rebuilt.
  const Tensor small = pe(4);
  EXPECT_EQ(pe.rebuilds(), 1);
  // Nine frames need 17 rows, more than 11, which forces the one rebuild.
  pe(9);
  EXPECT_EQ(pe.rebuilds(), 2);
  // In the larger table the same positions lie at a different offset, so this checks that the view
  // is still centred on relative position 0.
  const Tensor again = pe(4);
  EXPECT_EQ(pe.rebuilds(), 2);
  ASSERT_EQ(again.shape(), small.shape());
  // small was taken before the rebuild, so reading it here also shows that its storage outlived
  // the old table.
  for (int64_t i = 0; i < small.size(); ++i) EXPECT_NEAR(again.f32()[i], small.f32()[i], 1e-6f);
  // Rows run from relative position L-1 down to -(L-1): sines change sign,
  // cosines do not, exactly, and the halves hold position p's sines and cosines.
  const RelPositions four = pe.positions(4);
  ASSERT_EQ(four.sines.shape(), (tensor::Shape{4, 8}));
  ASSERT_EQ(four.cosines.shape(), (tensor::Shape{4, 8}));
  for (int64_t p = 0; p < 4; ++p)
    for (int e = 0; e < 8; ++e) {
      // Row 3 is position 0, so position p sits at row 3 - p and -p at row 3 + p: for p = 1, rows
      // 2 and 4. Even columns hold sines and odd ones cosines. At p = 0 both lines read row 3, and
      // the negated check still holds because 0 equals -0.
      EXPECT_EQ(four.rows.f32()[(3 - p) * 16 + 2 * e], four.sines.f32()[p * 8 + e]) << p << " " << e;
      EXPECT_EQ(four.rows.f32()[(3 + p) * 16 + 2 * e], -four.sines.f32()[p * 8 + e]) << p << " " << e;
      EXPECT_EQ(four.rows.f32()[(3 - p) * 16 + 2 * e + 1], four.cosines.f32()[p * 8 + e]) << p << " " << e;
      EXPECT_EQ(four.rows.f32()[(3 + p) * 16 + 2 * e + 1], four.cosines.f32()[p * 8 + e]) << p << " " << e;
    }
  // The first sine column has frequency 1, so position 1 gives sin(1).
  EXPECT_NEAR(four.sines.f32()[1 * 8 + 0], std::sin(1.0f), 1e-6f);
  // An odd width has no halves to give.
  EXPECT_FALSE(RelPositionalEncoding(15, 4).positions(3).sines.defined());
}

// Rebuilds the subsampling result by running each convolution over the whole input at once, with
// masking before each strided one, and then demands bit-for-bit the same numbers from the module.
TEST(CohereEncoder, LongTakesSubsampleAsOneWholeConvolution) {
  // Long enough for the first convolution to run in several bands, with valid
  // lengths that end inside a band, on a band's edge and past the input.
  auto r = loaded();
  const auto& s = r->encoder.subsampling;
  const int64_t F = 16, T = 611, C = s.conv0.out;
  Tensor features({1, F, T});
  // A signal without a short repeat, so that frames shifted or swapped at a band's edge would
  // change the result.
  for (int64_t i = 0; i < features.size(); ++i) features.f32()[i] = std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
  // Zeroes the rows from length onwards. The length may be fractional: 15.5 keeps rows 0 to 15,
  // because 15 < 15.5.
  auto mask = [](std::vector<float>& x, int64_t rows, int64_t rowSize, double length) {
    for (int64_t t = 0; t < rows; ++t)
      if (!(static_cast<double>(t) < length)) std::fill(x.begin() + t * rowSize, x.begin() + (t + 1) * rowSize, 0.0f);
  };
  // The length is halved without rounding between stages, unlike the row counts. For 611 it goes
  // 306, 153.5, 77.25 and is cut to 77 only at the end.
  auto next = [](double l) { return (l - 1.0) / 2.0 + 1.0; };
  for (int32_t length : {611, 517, 257, 700}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<float> x(static_cast<size_t>(T * F));
    // Turns the features from one row per feature into one row per frame, the layout the
    // convolutions are given here.
    for (int64_t m = 0; m < F; ++m)
      for (int64_t t = 0; t < T; ++t) x[static_cast<size_t>(t * F + m)] = features.f32()[m * T + t];
    double len = length;
    mask(x, T, F, len);
    int64_t H = tensor::kernels::convOutSize(T, 3, 2, 1), W = tensor::kernels::convOutSize(F, 3, 2, 1);
    std::vector<float> y(static_cast<size_t>(H * W * C));
    s.conv0.forward(x.data(), T, F, y.data());
    tensor::kernels::relu(y.data(), static_cast<int64_t>(y.size()));
    // Each stage masks, halves both dimensions with a strided convolution, mixes with a second one
    // that keeps the size, and applies relu only after the second.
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
    // The loop has applied next() twice and this is the third time. A length of 700 gives 88,
    // although 611 frames yield only 77 rows: the reported length is not clamped to the rows, and
    // the mask below then clears nothing.
    EXPECT_EQ(outLen, static_cast<int32_t>(next(len)));
    mask(y, H, W * C, outLen);
    // Reorders each row from channels within width to width within channels, as the output layer
    // expects. The width shrinks 16, 8, 4, 2, so channel c fills places 2c and 2c + 1.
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
  // A linear congruential generator that relies on unsigned wrap-around. The upper 24 bits fit a
  // float exactly and are scaled to the range from -0.5 up to, but not including, 0.5.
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
  const RelPositions pos = RelPositionalEncoding(D, 16).positions(T);
  std::vector<uint8_t> mask(static_cast<size_t>(T * T));
  // Nonzero means hidden. For a query at frame 131 or later every key is hidden, so its attended
  // values stay 0 and the expected output is the bias of out_proj alone.
  for (int64_t i = 0; i < T; ++i)
    for (int64_t j = 0; j < T; ++j) mask[static_cast<size_t>(i * T + j)] = i >= valid || j >= valid;
  // The three projections, then the heads by their definition.
  auto project = [](const Tensor& weight, const Tensor* bias, const float* in, int64_t rows, int64_t inW, int64_t outW) {
    // Weights are laid out with one row per output. Sums are kept in double so that the expected
    // values carry little rounding error of their own.
    std::vector<double> out(static_cast<size_t>(rows * outW));
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t o = 0; o < outW; ++o) {
        double s = bias ? bias->f32()[o] : 0.0;
        for (int64_t i = 0; i < inW; ++i) s += static_cast<double>(in[r * inW + i]) * weight.f32()[o * inW + i];
        out[static_cast<size_t>(r * outW + o)] = s;
      }
    return out;
  };
  // Each row holds query, key and value side by side, each D = 8 wide. Head 1's key for frame j
  // therefore starts at j * 24 + 8 + 4.
  const auto qkv = project(w.at("qkv_proj.weight"), &w.at("qkv_proj.bias"), x.data(), T, D, 3 * D);
  const auto p = project(w.at("pos_proj.weight"), nullptr, pos.rows.f32(), 2 * T - 1, D, D);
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
          // Position rows run from T - 1 downwards, so the offset i - j is found at row T - 1 - (i
          // - j). For i = j that is row 149, relative position 0.
          bd += (q + vb[h * dK + e]) * p[static_cast<size_t>((T - 1 - i + j) * D + h * dK + e)];
        }
        s[static_cast<size_t>(j)] = (ac + bd) / std::sqrt(static_cast<double>(dK)) + (mask[static_cast<size_t>(i * T + j)] ? -1e9 : 0.0);
        top = std::max(top, s[static_cast<size_t>(j)]);
      }
      double sum = 0;
      // Subtracting the largest score makes the greatest weight exactly 1, so the sum cannot
      // underflow to 0 even in a row where every score is near -1e9.
      for (auto& v : s) sum += (v = std::exp(v - top));
      for (int e = 0; e < dK; ++e) {
        double o = 0;
        for (int64_t j = 0; j < T; ++j)
          if (!mask[static_cast<size_t>(i * T + j)]) o += s[static_cast<size_t>(j)] / sum * qkv[static_cast<size_t>(j * 3 * D + 2 * D + h * dK + e)];
        attended[static_cast<size_t>(i * D + h * dK + e)] = static_cast<float>(o);
      }
    }
  const auto expected = project(w.at("out_proj.weight"), &w.at("out_proj.bias"), attended.data(), T, D, D);
  // With the sines and cosines apart (the position projection's two halves) and without them (its whole).
  const RelPositions rowsOnly{pos.rows, {}, {}};
  for (auto path : {tensor::kernels::Path::Reference, tensor::kernels::Path::Fast})
    for (const RelPositions* given : {&pos, &rowsOnly}) {
      tensor::kernels::setPath(path);
      std::vector<float> y(static_cast<size_t>(T * D));
      attn(x.data(), T, *given, &mask, y.data());
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected[i], 1e-4) << "at " << i << (given == &pos ? ", halves" : ", whole");
    }
  tensor::kernels::setPath(tensor::kernels::Path::Fast);
}

TEST(CohereEncoder, PositionProjectionInHalvesIsTheWholeProduct) {
  // The even and odd columns' two products, over positions 0 to T-1 only
  // (or every row, without the sines and cosines apart), give the whole
  // matrix's product over all 2T-1 relative positions: float and packed
  // weights, few and many frames, on the reference and the fast path.
  const int heads = 2, D = 128;
  struct Case {
    const char* name;
    std::optional<tensor::QuantParams> quant;
  };
  // Both group sizes, 64 and 128, divide the width of 128, so each weight row splits into whole
  // groups.
  const Case cases[] = {{"f32", std::nullopt}, {"q4", tensor::QuantParams{64, 4}}, {"q8", tensor::QuantParams{128, 8}}};
  for (const auto& c : cases) {
    RelPositionMultiHeadAttention attn(heads, D);
    // Only the position projection is packed; the other layers keep float weights.
    if (c.quant) attn.quantize([&](const std::string& path, tensor::Module&) -> std::optional<tensor::QuantParams> {
      return path == "pos_proj" ? c.quant : std::nullopt;
    });
    tensor::TensorMap w;
    uint32_t seed = 7;
    auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f;
    };
    Tensor posWeight({D, D});
    for (int64_t i = 0; i < posWeight.size(); ++i) posWeight.f32()[i] = next();
    for (const auto& p : attn.parameterList()) {
      // The projection's own parameters are set further down from posWeight, either packed or as
      // they are.
      if (p.name.rfind("pos_proj.", 0) == 0) continue;
      Tensor t(p.shape);
      for (int64_t i = 0; i < t.size(); ++i) t.f32()[i] = next();
      w[p.name] = t;
    }
    if (c.quant) {
      const tensor::QuantWeight q = tensor::quantize(posWeight, *c.quant);
      w["pos_proj.weight"] = q.weight, w["pos_proj.scales"] = q.scales, w["pos_proj.biases"] = q.biases;
    } else {
      w["pos_proj.weight"] = posWeight;
    }
    attn.update(w);
    attn.eval();
    // The expected product uses the values the packed weights really stand for, so the loss from
    // quantising does not count against the tolerance.
    const Tensor whole = tensor::dequantize(attn.posProj.matrix());
    RelPositionalEncoding pe(D, 8);
    // Five frames fit the encoding's initial size of 8, while 40 make the table grow.
    for (int64_t T : {5, 40}) {
      const RelPositions pos = pe.positions(T);
      const int64_t P = 2 * T - 1;
      // The whole product in double, from the weights' values.
      std::vector<double> expected(static_cast<size_t>(P * D)), magnitude(expected.size());
      for (int64_t r = 0; r < P; ++r)
        for (int64_t o = 0; o < D; ++o)
          for (int64_t i = 0; i < D; ++i) {
            const double term = static_cast<double>(pos.rows.f32()[r * D + i]) * whole.f32()[o * D + i];
            expected[static_cast<size_t>(r * D + o)] += term;
            magnitude[static_cast<size_t>(r * D + o)] += std::fabs(term);
          }
      const RelPositions rowsOnly{pos.rows, {}, {}};
      for (auto path : {tensor::kernels::Path::Reference, tensor::kernels::Path::Fast})
        for (const RelPositions* given : {&pos, &rowsOnly}) {
          SCOPED_TRACE(std::string(c.name) + " T " + std::to_string(T) + (path == tensor::kernels::Path::Fast ? " fast" : " reference") +
                       (given == &pos ? " halves" : " rows"));
          tensor::kernels::setPath(path);
          std::vector<float> p(static_cast<size_t>(P * D));
          // Rows for all 2T - 1 positions must be filled, also when the sines and cosines cover
          // positions 0 to T - 1 only.
          attn.projectPositions(*given, T, p.data());
          // The fast path rounds its inputs to 8-bit codes or bf16 (see roundsToInt8, roundsToInt8Blocks and roundsToBf16).
          const double rel = path == tensor::kernels::Path::Fast ? 4e-3 : 1e-5;
          for (size_t i = 0; i < p.size(); ++i) ASSERT_NEAR(p[i], expected[i], rel * magnitude[i] + 1e-5) << "at " << i;
        }
    }
  }
  tensor::kernels::setPath(tensor::kernels::Path::Fast);
}
