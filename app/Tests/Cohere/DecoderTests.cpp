/*
 * Runs a small decoder on stored inputs and compares its results with stored reference outputs.
 * One tensor file supplies the inputs, the expected logits and the model weights, so the model's
 * sizes and child names must fit that file. A run goes from the embedding through the core to the
 * linear head, and the core returns both hidden states and a cache that the next step hands back.
 * Further tests cover quantised weights, inconsistent caches, inputs out of range and activation
 * names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "Cohere/CohereTranscribeDecoder.h"
#include "Tensor/Kernels.h"
#include "Tensor/Safetensors.h"

using namespace cohere;
using tensor::Tensor;

namespace {

// The function-local static reads the file on the first call only, so references into the map stay
// valid for the whole run.
const tensor::TensorMap& reference() {
  static const tensor::TensorMap ref = tensor::readSafetensors(std::string(COHERE_REFERENCE_DIR) + "/decoder.safetensors");
  return ref;
}

// The sizes are tied to the stored weights: hidden width 16, vocabulary 40, two layers and 24
// positions. The literal 16, 24 and 40 in the tests repeat them.
CohereTranscribeConfig referenceConfig() {
  CohereTranscribeConfig c;
  c.modelType = "cohere_asr";
  c.vocabSize = 40;
  c.sampleRate = 16000;
  c.transfDecoder.configDict = {16, 32, 2, 2, 24};
  return c;
}

// The decoder with the model's output head, as the model holds them.
class DecoderWithHead : public tensor::Module {
 public:
  // The child names become the prefixes of the parameter names, so they must match those in the
  // reference file for update() to find its weights.
  explicit DecoderWithHead(const CohereTranscribeConfig& c) : Module("Model"), decoder(c), lmHead(c.decoder().hiddenSize, c.vocabSize) {
    addChild("decoder", decoder);
    addChild("lm_head", lmHead);
  }
  TransformerDecoderWrapper decoder;
  tensor::Linear lmHead;
};

// Order matters here: quantising the module tree first prepares the layers for packed weights,
// then update() fills them with weights, scales and biases under matching names.
std::unique_ptr<DecoderWithHead> loaded(std::optional<tensor::QuantParams> quant = std::nullopt) {
  auto m = std::make_unique<DecoderWithHead>(referenceConfig());
  tensor::TensorMap weights;
  for (const auto& [name, t] : reference())
    if (name.rfind("input.", 0) != 0 && name.rfind("output.", 0) != 0) weights[name] = t;
  if (quant) {
    // Returning nullopt leaves a layer in float. With groups of 32, a layer with 16 inputs stays
    // float because 16 % 32 is 16, and that includes the output head.
    m->quantize([&](const std::string&, tensor::Module& layer) -> std::optional<tensor::QuantParams> {
      auto* linear = dynamic_cast<tensor::Linear*>(&layer);
      return linear && linear->inFeatures() % quant->groupSize == 0 ? quant : std::nullopt;
    });
    // Walks a temporary copy, since the body overwrites and inserts entries in weights.
    for (auto& [name, t] : tensor::TensorMap(weights)) {
      // The size test comes first because name.size() - 7 would wrap around for a shorter name.
      if (name.size() < 7 || name.compare(name.size() - 7, 7, ".weight") != 0 || t.ndim() != 2) continue;
      const std::string base = name.substr(0, name.size() - 7);
      // The token embedding is also two-dimensional but stays float. dim(1) is a linear weight's
      // input width, so this picks the same layers as the callback above; a mismatch would give a
      // layer the wrong kind of weight.
      if (base.find("token_embedding") != std::string::npos || t.dim(1) % quant->groupSize != 0) continue;
      auto q = tensor::quantize(t, *quant);
      weights[name] = q.weight;
      weights[base + ".scales"] = q.scales;
      weights[base + ".biases"] = q.biases;
    }
  }
  m->update(weights);
  m->eval();
  return m;
}

// Applies the head to a single position. The offset row * H assumes a batch of one, with hidden
// shaped {1, positions, H}.
std::vector<float> logitsOf(const DecoderWithHead& m, const Tensor& hidden, int64_t row) {
  const int64_t H = hidden.dim(2);
  std::vector<float> out(static_cast<size_t>(m.lmHead.outFeatures()));
  m.lmHead.forward(hidden.f32() + row * H, 1, out.data());
  return out;
}

}  // namespace

TEST(CohereDecoder, PositionTableMatchesTheReference) {
  FixedPositionalEncoding pe(16, 24);
  const auto& ref = reference().at("output.position_table");
  for (int64_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(pe.table().f32()[i], ref.f32()[i], 2e-6f) << i;
  for (int c = 0; c < 16; ++c) EXPECT_EQ(pe.table().f32()[c], c % 2 ? 0.25f : 0.0f);  // 1/sqrt(16) in odd columns
  // The table has 24 rows, so 23 is the last valid position; one past the end and a negative
  // position must both throw.
  EXPECT_THROW(pe({24}), tensor::Error);
  EXPECT_THROW(pe({-1}), tensor::Error);
}

TEST(CohereDecoder, ForcedTokensGiveTheReferenceLogitsThroughTheCache) {
  auto m = loaded();
  const auto& enc = reference().at("input.encoder_states");
  const auto& idsT = reference().at("input.ids");
  const auto& expected = reference().at("output.logits");
  std::vector<int32_t> ids(idsT.data<int32_t>(), idsT.data<int32_t>() + idsT.size());
  const int64_t V = 40, P = 5;
  // Prefill the first five tokens with the causal mask, then one forced token per step.
  std::vector<int32_t> prompt(ids.begin(), ids.begin() + P), positions = {0, 1, 2, 3, 4};
  Tensor x = m->decoder.embedding(prompt, positions);
  Tensor mask = causalMask(P);
  // The mask matters only in the prefill, where five tokens are processed together and earlier
  // ones must not see later ones.
  auto [hidden, cache] = m->decoder.core(x, enc, &mask, nullptr, std::nullopt);
  for (int64_t t = 0; t < P; ++t) {
    auto l = logitsOf(*m, hidden, t);
    for (int64_t v = 0; v < V; ++v) ASSERT_NEAR(l[static_cast<size_t>(v)], expected.f32()[t * V + v], 2e-4f) << "prefill " << t << " token " << v;
  }
  EXPECT_EQ(cache.sequenceLength, P);
  ASSERT_EQ(cache.layers.size(), 2u);
  for (const auto& c : cache.layers) {
    // Five positions of width 16 make 80 floats, counted over both heads.
    EXPECT_EQ(c.selfKeys->size(), static_cast<size_t>(P * 16));
    // Cross keys are split by head over the 7 encoder frames: with 2 heads the shape is {2, 7, 8}.
    EXPECT_EQ(c.crossKeys->shape(), (tensor::Shape{m->decoder.core.layers[0]->secondSubLayer.numHeads, 7, 16 / m->decoder.core.layers[0]->secondSubLayer.numHeads}));
    EXPECT_TRUE(c.isCrossUpdated);
  }
  // Remembers the storage address, so the check after the loop can tell reused cross keys from
  // recomputed or copied ones with equal values.
  const void* crossBefore = cache.layers[1].crossKeys->raw();
  for (int64_t pos = P; pos < static_cast<int64_t>(ids.size()); ++pos) {
    Tensor step = m->decoder.embedding({ids[static_cast<size_t>(pos)]}, {static_cast<int32_t>(pos)});
    // Other encoder states with the step: the cached cross keys are used, these are never projected.
    Tensor other({1, 3, 16});
    // The cache is moved in and replaced by the returned one straight after, as a moved-from cache
    // must not enter the next step. No mask is needed: a single new token has only earlier
    // positions and itself to attend to.
    auto [h, next] = m->decoder.core(step, other, nullptr, nullptr, std::move(cache));
    cache = std::move(next);
    EXPECT_EQ(cache.sequenceLength, pos + 1);
    auto l = logitsOf(*m, h, 0);
    for (int64_t v = 0; v < V; ++v) ASSERT_NEAR(l[static_cast<size_t>(v)], expected.f32()[pos * V + v], 2e-4f) << "step " << pos << " token " << v;
  }
  EXPECT_EQ(cache.layers[1].crossKeys->raw(), crossBefore);
}

TEST(CohereDecoder, QuantisedLayersStayCloseToTheFloatOnes) {
  auto m = loaded(tensor::QuantParams{16 * 2, 8, tensor::QuantMode::Affine});
  const auto& enc = reference().at("input.encoder_states");
  const auto& expected = reference().at("output.logits");
  // These must be the first three reference ids, because the result is compared with row 2 of the
  // reference logits, values 80 to 119.
  Tensor x = m->decoder.embedding({3, 17, 5}, {0, 1, 2});
  Tensor mask = causalMask(3);
  auto [hidden, cache] = m->decoder.core(x, enc, &mask, nullptr, std::nullopt);
  auto l = logitsOf(*m, hidden, 2);
  for (int64_t v = 0; v < 40; ++v) EXPECT_NEAR(l[static_cast<size_t>(v)], expected.f32()[2 * 40 + v], 0.1f);
}

TEST(CohereDecoder, CacheFlagWithoutKeysProjectsAgainAndBadInputsFail) {
  auto m = loaded();
  const auto& enc = reference().at("input.encoder_states");
  Tensor x = m->decoder.embedding({3}, {0});
  auto [h1, c1] = m->decoder.core(x, enc, nullptr, nullptr, std::nullopt);
  CohereTranscribeDecoderKVCache odd;
  odd.layers.resize(2);
  for (auto& l : odd.layers) l.isCrossUpdated = true;  // flag set, keys absent
  auto [h2, c2] = m->decoder.core(x, enc, nullptr, nullptr, odd);
  // Exact equality is expected, since ignoring the flag leads to the very same computation.
  for (int64_t i = 0; i < h1.size(); ++i) EXPECT_EQ(h1.f32()[i], h2.f32()[i]);
  EXPECT_EQ(c2.layers[0].crossKeys->dim(1), 7);
  // Cached cross keys that do not fit the heads are refused, not read past their end.
  CohereTranscribeDecoderKVCache misfit = c2;
  // {7, 16} holds 112 floats, just as {2, 7, 8} does, so a check on the element count alone would
  // let it pass.
  misfit.layers[0].crossKeys = Tensor({7, 16});
  misfit.layers[0].crossValues = Tensor({7, 16});
  EXPECT_THROW(m->decoder.core(x, enc, nullptr, nullptr, misfit), tensor::Error);
  CohereTranscribeDecoderKVCache wrong;
  // Three cache layers for a decoder with two.
  wrong.layers.resize(3);
  EXPECT_THROW(m->decoder.core(x, enc, nullptr, nullptr, wrong), tensor::Error);
  // Ids run from 0 to 39 and positions from 0 to 23, and each id needs its own position.
  EXPECT_THROW(m->decoder.embedding({40}, {0}), tensor::Error);
  EXPECT_THROW(m->decoder.embedding({1}, {24}), tensor::Error);
  EXPECT_THROW(m->decoder.embedding({1, 2}, {0}), tensor::Error);
  // Without a mask the prefill attends both ways: the first token's state depends on the second.
  auto [a, ca] = m->decoder.core(m->decoder.embedding({3, 17}, {0, 1}), enc, nullptr, nullptr, std::nullopt);
  auto [b, cb] = m->decoder.core(m->decoder.embedding({3, 18}, {0, 1}), enc, nullptr, nullptr, std::nullopt);
  // Element 0 belongs to the first token, whose id and position are equal in both runs, so only
  // attention to the second token can make it differ.
  EXPECT_NE(a.f32()[0], b.f32()[0]);
}

// Names are matched without regard to case, and "swish" is stored under its other name, silu.
TEST(CohereDecoder, ActivationNames) {
  struct Case { const char* given; const char* used; };
  const Case cases[] = {{"relu", "relu"}, {"ReLU", "relu"}, {"Swish", "silu"}, {"silu", "silu"}, {"GELU", "gelu"}, {"tanh", "tanh"}};
  for (const auto& c : cases) EXPECT_EQ(DecoderFeedForward(4, 8, c.given).hiddenAct, c.used) << c.given;
}
