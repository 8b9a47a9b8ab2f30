// The tiny checkpoint against the numpy reference: front end, encoder,
// first-step logits, greedy tokens and text, on every kernel path; the
// decoding rules; long takes; the quantised form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "Support/TempDir.h"
#include "Support/Whisper/TinyWhisper.h"
#include "Tensor/Kernels.h"
#include "Whisper/WhisperModel.h"
#include "Whisper/WhisperProducts.h"

namespace tw = testing_support::whisper;
using tensor::Tensor;
using whisper::WhisperModel;

namespace {

struct Tiny {
  testing_support::TempDir dir;
  whisper::VocabularySource vocabulary = tw::tinyVocabulary(dir / "hub");
  std::unique_ptr<WhisperModel> model;

  explicit Tiny(const tw::TinyOptions& options = {}) {
    tw::writeTinyWhisper(dir / "model", options);
    tw::placeVocabulary(vocabulary);
    model = WhisperModel::fromDirectory(dir / "model", vocabulary);
  }
};

float maxDifference(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return INFINITY;
  float m = 0;
  for (int64_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a.f32()[i] - b.f32()[i]));
  return m;
}

Tensor floats(const std::vector<float>& v) { return Tensor::fromFloats({static_cast<int64_t>(v.size())}, v); }

std::vector<float> audioOf(const tensor::TensorMap& e) {
  const Tensor& a = e.at("audio");
  return std::vector<float>(a.f32(), a.f32() + a.size());
}

// The kernels' paths, each restored afterwards.
class OnEveryPath : public testing::TestWithParam<tensor::kernels::Path> {
 protected:
  void SetUp() override { tensor::kernels::setPath(GetParam()); }
  void TearDown() override { tensor::kernels::setPath(tensor::kernels::Path::Fast); }
};

}  // namespace

TEST_P(OnEveryPath, MatchesTheReferenceStepByStep) {
  Tiny tiny;
  const auto e = tw::expected();
  const Tensor mel = tiny.model->logMel(audioOf(e));
  EXPECT_LT(maxDifference(mel, e.at("mel")), 1e-4f);

  // Where the processor multiplies in bf16, weights and inputs lose 16 bits of mantissa.
  const bool bf16 = whisper::halvesThroughBf16(tiny.model->encoder.blocks[0]->mlp1.matrix(), 1500);
  const Tensor encoded = tiny.model->encoder.forward(e.at("mel"));
  EXPECT_LT(maxDifference(encoded, e.at("encoder_output")), bf16 ? 0.06f : 2e-3f);

  std::vector<float> first;
  const whisper::WindowDecoding decoded = tiny.model->decodeGreedy(e.at("encoder_output"), {}, &first);
  const std::vector<int>& tokens = decoded.tokens;
  EXPECT_LT(maxDifference(floats(first), e.at("first_logits")), bf16 ? 0.03f : 2e-3f);
  // The no-speech probability comes from the scores after the start-of-transcript token, not the prompt's last.
  const float noSpeech = e.at("no_speech").f32()[0];
  EXPECT_NEAR(std::log(decoded.noSpeech), std::log(noSpeech), bf16 ? 0.06 : 4e-3);
  EXPECT_FALSE(whisper::saidNothing(decoded));
  const Tensor& want = e.at("tokens");
  std::vector<int> expectedTokens(want.data<int32_t>(), want.data<int32_t>() + want.size());
  if (!expectedTokens.empty() && expectedTokens.back() == *tiny.model->tokenizer->special("<|endoftext|>")) expectedTokens.pop_back();
  EXPECT_EQ(tokens, expectedTokens);
}

INSTANTIATE_TEST_SUITE_P(Kernels, OnEveryPath,
                         testing::Values(tensor::kernels::Path::Reference, tensor::kernels::Path::Fast, tensor::kernels::Path::Avx2));

TEST(WhisperModel, GeneratesTheReferenceText) {
  Tiny tiny;
  const auto e = tw::expected();
  const speech::TranscriptionOutput out = tiny.model->generate(audioOf(e), speech::GenerationParameters{});
  EXPECT_EQ(out.text, tw::expectedText());
  EXPECT_FALSE(out.text.empty());
  EXPECT_EQ(out.language, std::optional<std::string>("en"));
  EXPECT_EQ(out.promptTokens, 4);
  // Half the text context at most: 16 / 2 new tokens.
  EXPECT_LE(out.generationTokens, 8);
}

TEST(WhisperModel, LongTakeIsWindowsJoinedByALineBreak) {
  Tiny tiny;
  std::vector<float> take = audioOf(tw::expected());
  // The cut falls in the long silence, so the first window is the reference's take padded with zeros.
  take.resize(static_cast<size_t>(40 * 16000), 0.0f);
  const speech::TranscriptionOutput out = tiny.model->generate(take, speech::GenerationParameters{});
  const size_t nl = out.text.find('\n');
  ASSERT_NE(nl, std::string::npos) << out.text;
  EXPECT_EQ(out.text.substr(0, nl), tw::expectedText());
  EXPECT_EQ(out.text.find('\n', nl + 1), std::string::npos);
}

namespace {

// With the final norm's weight zero its bias alone reaches the output, so the
// logits are the token table's first column: fixed values per token.
tw::TinyOptions fixedLogits(const std::map<std::string, float>& values) {
  tw::TinyOptions o;
  o.edit = [values](tensor::TensorMap& w) {
    const std::string text = tw::vocabularyJson();
    const auto tokenizer = whisper::WhisperTokenizer::fromJson(text);
    Tensor table = w.at("decoder.token_embedding.weight").clone();
    const int64_t d = table.dim(1);
    auto* t = table.data<uint16_t>();
    for (int64_t i = 0; i < table.dim(0); ++i) t[i * d] = tensor::floatToHalf(0.0f);
    for (const auto& [token, v] : values) {
      auto id = tokenizer.special(token);
      if (!id) id = tokenizer.ordinary(token);
      ASSERT_TRUE(id) << token;
      t[*id * d] = tensor::floatToHalf(v);
    }
    w["decoder.token_embedding.weight"] = table;
    Tensor weight({d}, tensor::DType::F16), bias({d}, tensor::DType::F16);
    bias.data<uint16_t>()[0] = tensor::floatToHalf(1.0f);
    w["decoder.ln.weight"] = weight;
    w["decoder.ln.bias"] = bias;
  };
  return o;
}

}  // namespace

TEST(WhisperModel, DecodingSuppressesSpecialsAndNonSpeechAndStartsWithAWord) {
  struct Case {
    const char* what;
    std::map<std::string, float> logits;
    std::vector<std::string> tokens;
    std::string text = "hello";
  };
  const std::vector<Case> cases = {
      {"blank and end-of-text wait for the second step; specials never come",
       {{"<|0.00|>", 20}, {" ", 10}, {"<|endoftext|>", 9}, {" hello", 8}},
       {" hello", " ", " ", " ", " ", " ", " ", " "}},
      {"end-of-text stops at the second step",
       {{"<|startoftranscript|>", 20}, {"<|endoftext|>", 10}, {" ", 9}, {" hello", 8}},
       {" hello"}},
      {"symbols of no speech never come, at the first step or later",
       {{"\u266a", 30}, {" (", 29}, {"\xE2\x99", 28}, {" -", 27}, {" '", 26}, {"--", 25}, {" \u266a", 24}, {" \xE2\x99", 23},
        {"<|endoftext|>", 10}, {" hello", 8}},
       {" hello"}},
      {"their near misses do",
       {{"<|endoftext|>", 13}, {"-", 12}, {"\xE2", 11}, {" hello", 8}},
       {"-"}, "-"},
  };
  for (const auto& c : cases) {
    Tiny tiny(fixedLogits(c.logits));
    std::vector<int> want;
    for (const auto& t : c.tokens) want.push_back(*tiny.model->tokenizer->ordinary(t));
    EXPECT_EQ(tiny.model->decodeGreedy(tw::expected().at("encoder_output"), {}).tokens, want) << c.what;
    EXPECT_EQ(tiny.model->generate(audioOf(tw::expected()), {}).text, c.text) << c.what;
  }
}

// Checkpoints that prefer <|nospeech|> (or not), with the numpy reference's
// probability, mean log-probability, tokens and text for each.
TEST(WhisperModel, WindowOfNoSpeechSaysNothingUnlessItsWordsAreSure) {
  const auto cases = nlohmann::json::parse(tw::expectedMetadata("no_speech_cases"));
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    const std::string what = c["what"].get<std::string>();
    Tiny tiny(fixedLogits(c["logits"].get<std::map<std::string, float>>()));
    const whisper::WindowDecoding d = tiny.model->decodeGreedy(tw::expected().at("encoder_output"), {});
    EXPECT_NEAR(d.noSpeech, c["no_speech"].get<double>(), 1e-5) << what;
    if (d.noSpeech > whisper::kNoSpeechThreshold) {
      ASSERT_TRUE(d.averageLogProb) << what;
      EXPECT_NEAR(*d.averageLogProb, c["avg_logprob"].get<double>(), 1e-5) << what;
    }
    EXPECT_EQ(d.tokens, c["tokens"].get<std::vector<int>>()) << what;
    const speech::TranscriptionOutput out = tiny.model->generate(audioOf(tw::expected()), {});
    EXPECT_EQ(out.text, c["text"].get<std::string>()) << what;
    if (out.text.empty()) {
      EXPECT_EQ(out.generationTokens, 0) << what;
    }
  }
}

// A step scores the tokens decoding chooses among, the ordinary ones and
// end-of-text, as the whole table does them; float and packed tables.
TEST(WhisperModel, StepsScoreTheTokensBeforeTheSpecialOnes) {
  for (const auto& quant : {std::optional<tensor::QuantParams>{}, std::optional<tensor::QuantParams>{tensor::QuantParams{32, 4, tensor::QuantMode::Affine}}}) {
    Tiny tiny({quant, {}, {}});
    const auto& m = *tiny.model;
    const int eot = *m.tokenizer->special("<|endoftext|>");
    const std::vector<int32_t> prompt = {*m.tokenizer->special("<|startoftranscript|>"), *m.tokenizer->special("<|en|>"),
                                         *m.tokenizer->special("<|transcribe|>"), *m.tokenizer->special("<|notimestamps|>")};
    const int32_t word = *m.tokenizer->ordinary(" hello");
    whisper::WhisperKVCache stepped = m.decoder.start(tw::expected().at("encoder_output"));
    m.decoder.forward(prompt, stepped);
    std::vector<float> scores;
    m.decoder.step(word, stepped, scores);
    ASSERT_EQ(scores.size(), static_cast<size_t>(eot + 1));
    whisper::WhisperKVCache whole = m.decoder.start(tw::expected().at("encoder_output"));
    std::vector<int32_t> all = prompt;
    all.push_back(word);
    const std::vector<float> every = m.decoder.forward(all, whole);
    ASSERT_EQ(every.size(), static_cast<size_t>(m.config.nVocab));
    for (int i = 0; i <= eot; ++i) EXPECT_NEAR(scores[static_cast<size_t>(i)], every[static_cast<size_t>(i)], 1e-3f) << i;
  }
}

TEST(WhisperModel, TokenBudgetOfTheRecordIsKept) {
  Tiny tiny;
  speech::GenerationParameters p;
  p.maxTokens = 2;
  EXPECT_EQ(tiny.model->decodeGreedy(tw::expected().at("encoder_output"), p).tokens.size(), 2u);
}

TEST(WhisperModel, QuantisedCheckpointLoadsAndStaysClose) {
  const auto e = tw::expected();
  struct Case {
    int bits;
    float tolerance;
  };
  for (const Case c : {Case{8, 0.15f}, Case{4, 3.0f}}) {
    Tiny tiny({tensor::QuantParams{32, c.bits, tensor::QuantMode::Affine}, {}, {}});
    ASSERT_TRUE(tiny.model->decoder.blocks[0]->mlp1.quantization()) << c.bits;
    ASSERT_TRUE(tiny.model->decoder.tokenEmbedding.matrix().quantized()) << c.bits;
    std::vector<float> first;
    tiny.model->decodeGreedy(e.at("encoder_output"), {}, &first);
    EXPECT_LT(maxDifference(floats(first), e.at("first_logits")), c.tolerance) << c.bits;
  }
  // 8 bits keep the greedy path of the float checkpoint.
  Tiny eight({tensor::QuantParams{32, 8, tensor::QuantMode::Affine}, {}, {}});
  EXPECT_EQ(eight.model->generate(audioOf(e), {}).text, tw::expectedText());
}

// Many frames against packed weights go in one 8-bit code a value where
// the processor has the integer products (see roundsToInt8Blocks): the
// quantised checkpoint's encoder, its first step's logits and its greedy
// tokens against the reference path's exact products of the same weights,
// on every path this processor has. The tokens must be the reference's
// wherever its first step's margin between its best and second token
// exceeds the logits' difference.
TEST(WhisperModel, QuantisedEncoderInEightBitFramesStaysWithItsBound) {
  const auto e = tw::expected();
  const std::vector<float> audio = audioOf(e);
  struct Case {
    int bits;
    float encoderBound, logitsBound;
  };
  // The encoder's largest difference as a share of its output's root mean square (the bf16 products' bound on the
  // float16 checkpoint is about as large), and the logits' largest difference.
  for (const Case c : {Case{8, 0.08f, 0.02f}, Case{4, 0.08f, 0.02f}}) {
    Tiny tiny({tensor::QuantParams{32, c.bits, tensor::QuantMode::Affine}, {}, {}});
    tensor::kernels::setPath(tensor::kernels::Path::Reference);
    const Tensor mel = tiny.model->logMel(audio);
    const Tensor reference = tiny.model->encoder.forward(mel);
    std::vector<float> referenceLogits;
    const std::vector<int> referenceTokens = tiny.model->decodeGreedy(reference, {}, &referenceLogits).tokens;
    std::vector<float> sorted = referenceLogits;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    const float margin = sorted[0] - sorted[1];
    float rms = 0;
    for (int64_t i = 0; i < reference.size(); ++i) rms += reference.f32()[i] * reference.f32()[i];
    rms = std::sqrt(rms / static_cast<float>(reference.size()));
    bool ranInBlocks = false;
    for (auto p : {tensor::kernels::Path::Fast, tensor::kernels::Path::Avx512Vnni, tensor::kernels::Path::Avx2, tensor::kernels::Path::Avx2Vnni}) {
      SCOPED_TRACE(std::to_string(c.bits) + " bits, path " + std::to_string(static_cast<int>(p)));
      tensor::kernels::setPath(p);
      ranInBlocks = ranInBlocks || tensor::kernels::roundsToInt8Blocks(tiny.model->encoder.blocks[0]->mlp1.matrix(), 1500);
      const Tensor encoded = tiny.model->encoder.forward(mel);
      EXPECT_LT(maxDifference(encoded, reference), c.encoderBound * rms);
      std::vector<float> logits;
      const std::vector<int> tokens = tiny.model->decodeGreedy(encoded, {}, &logits).tokens;
      const float difference = maxDifference(floats(logits), floats(referenceLogits));
      EXPECT_LT(difference, c.logitsBound);
      if (margin > 2 * difference) {
        ASSERT_FALSE(tokens.empty());
        EXPECT_EQ(tokens.front(), referenceTokens.front());
      }
      EXPECT_EQ(tokens, referenceTokens);
    }
    tensor::kernels::setPath(tensor::kernels::Path::Fast);
    if (!ranInBlocks) GTEST_SKIP() << "no 8-bit integer products for many frames on this processor (AVX2 or AVX-512 VNNI)";
  }
}

TEST(WhisperModel, WindowsNeverHoldMoreThanThirtySeconds) {
  Tiny tiny;
  // Noise with a short silence after 33 s and after 64 s: the chunker's quietest
  // cut falls there, beyond the 30 s that one window holds.
  std::vector<float> take(static_cast<size_t>(70 * 16000));
  uint32_t state = 1;
  for (auto& s : take) {
    state = state * 1664525u + 1013904223u;
    s = 0.2f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
  }
  for (double at : {33.0, 64.0}) std::fill_n(take.begin() + static_cast<std::ptrdiff_t>(at * 16000), 3200, 0.0f);
  const auto windows = tiny.model->windows(take, speech::GenerationParameters{});
  std::vector<float> joined;
  for (const auto& w : windows) {
    EXPECT_LE(w.samples.size(), 480000u) << "window at " << w.start << " s";
    joined.insert(joined.end(), w.samples.begin(), w.samples.end());
  }
  EXPECT_EQ(joined, take);
}
