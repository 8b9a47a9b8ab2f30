#include <gtest/gtest.h>

#include <cmath>

#include "Cohere/CohereTranscribe.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Support/TempDir.h"

using namespace cohere;
namespace tc = testing_support::cohere;

namespace {

std::unique_ptr<CohereTranscribeModel> predictable(const testing_support::TempDir& dir, const std::string& piece, int maxSequenceLength = 24) {
  tc::TinyOptions o;
  o.oneHotToken = piece == "<|endoftext|>" ? 1 : tc::tinyPieceId(piece);
  o.maxSequenceLength = maxSequenceLength;
  o.checkpointNames = true;
  o.quant = tensor::QuantParams{32, 8, tensor::QuantMode::Affine};
  tc::writeTinyCohere(dir.path(), o);
  return CohereTranscribeModel::fromDirectory(dir.path());
}

std::vector<float> tone(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) * (i % 8000 < 6000 ? 1.0f : 0.05f);
  return x;
}

std::string repeated(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

}  // namespace

TEST(CohereGenerate, OneHotHeadGivesItsWordUntilTheStepLimit) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "\xE2\x96\x81hello");
  speech::GenerationParameters p;
  auto out = m->generate(tone(16000), p);
  EXPECT_EQ(out.text, repeated("hello", 24 - 10));
  EXPECT_EQ(out.promptTokens, 10);
  EXPECT_EQ(out.generationTokens, 14);
  EXPECT_EQ(out.totalTokens, 24);
  EXPECT_GT(out.totalTime, 0);
  EXPECT_GT(out.peakMemoryUsage, 0);
  EXPECT_EQ(out.language, "en");
  p.maxTokens = 3;
  EXPECT_EQ(m->generate(tone(16000), p).text, "hello hello hello");
  p.maxTokens = 0;
  auto none = m->generate(tone(16000), p);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.generationTokens, 0);
  // A take shorter than a second, an empty one too, is padded and transcribed.
  p.maxTokens = 2;
  EXPECT_EQ(m->generate(std::vector<float>{}, p).text, "hello hello");
  EXPECT_EQ(m->generate(tone(100), p).text, "hello hello");
}

TEST(CohereGenerate, EndOfTextFirstGivesEmptyText) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "<|endoftext|>");
  auto out = m->generate(tone(16000), {});
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.generationTokens, 0);  // the end-of-text token does not count
  EXPECT_EQ(m->generate(tone(31 * 16000), {}).text, "");  // no empty lines between empty chunks
}

TEST(CohereGenerate, LongTakesAreChunkedAndShareTheBudget) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "\xE2\x96\x81world");
  speech::GenerationParameters p;
  auto out = m->generate(tone(31 * 16000), p);
  EXPECT_EQ(out.text, repeated("world", 14) + "\n" + repeated("world", 14));
  EXPECT_EQ(out.generationTokens, 28);
  EXPECT_EQ(out.promptTokens, 20);
  p.maxTokens = 20;  // the first chunk takes 14, the second what is left
  EXPECT_EQ(m->generate(tone(31 * 16000), p).text, repeated("world", 14) + "\n" + repeated("world", 6));
  p.maxTokens = 14;  // nothing left for the second
  EXPECT_EQ(m->generate(tone(31 * 16000), p).text, repeated("world", 14));
  p.maxTokens = 1024;
  EXPECT_EQ(m->generate(tone(30 * 16000), p).text, repeated("world", 14));  // exactly 30 s is one chunk
}

TEST(CohereGenerate, PromptThatFillsTheTableLeavesNoSteps) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "\xE2\x96\x81hello", 10);
  auto out = m->generate(tone(16000), {});
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.generationTokens, 0);
  // Context words go into the prompt and take room from the steps.
  testing_support::TempDir dir2;
  auto roomy = predictable(dir2, "\xE2\x96\x81hello");
  roomy->setContextWords("Dova");
  auto withContext = roomy->generate(tone(16000), {});
  EXPECT_EQ(withContext.promptTokens, 12);
  EXPECT_EQ(withContext.text, repeated("hello", 12));
}

TEST(CohereGenerate, StreamSendsTheTextAsItGrows) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "\xE2\x96\x81hello");
  speech::GenerationParameters p;
  p.maxTokens = 4;
  const auto one = m->stream(tone(16000), p);
  // A piece for every sampled token: what the token list's text gained.
  ASSERT_EQ(one.size(), 5u);
  std::string sent;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(one[i].text) << i;
    EXPECT_FALSE(one[i].output);
    EXPECT_FALSE(one[i].text->empty());
    sent += *one[i].text;
  }
  EXPECT_EQ(*one[1].text, " hello");
  ASSERT_TRUE(one[4].output);
  EXPECT_EQ(one[4].output->text, "hello hello hello hello");
  EXPECT_EQ(sent, one[4].output->text);
  EXPECT_EQ(one[4].output->generationTokens, 4);

  // Several chunks: each chunk's text, a line feed before every one after the first.
  p.maxTokens = 20;
  const auto many = m->stream(tone(31 * 16000), p);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[0].text, repeated("hello", 14));
  EXPECT_EQ(many[1].text, "\n" + repeated("hello", 6));
  ASSERT_TRUE(many[2].output);
  EXPECT_EQ(many[2].output->text, repeated("hello", 14) + "\n" + repeated("hello", 6));
  EXPECT_EQ(many[2].output->generationTokens, 20);

  // Stereo is averaged to mono before it is chunked: the same as its mono take.
  const auto mono = tone(16000);
  std::vector<float> stereo;
  for (float x : mono) stereo.insert(stereo.end(), {x, x});
  p.maxTokens = 3;
  EXPECT_EQ(m->generateChannels(stereo, 2, p).text, m->generate(mono, p).text);
}

// The features' last frame is masked: the encoder's valid length is the
// valid frames', and the decoder attends to the frames they make. 13 * 1280
// samples give 105 frames, 104 valid: 14 encoder frames, 13 of them valid.
TEST(CohereGenerate, DecoderAttendsToTheValidFramesOnly) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "\xE2\x96\x81hello");
  struct Case {
    size_t samples;
    int64_t frames;
  };
  for (const Case c : {Case{13 * 1280, 13}, Case{13 * 1280 + 160, 14}, Case{16000, 13}, Case{100, 1}}) {
    const auto ctx = m->encodeAndPrefill(tone(c.samples), {});
    EXPECT_EQ(ctx.adapterOut.dim(1), c.frames) << c.samples;
  }
}

TEST(CohereGenerate, StreamOfNothingIsTheOutputAlone) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "<|endoftext|>");
  const auto events = m->stream(tone(16000), {});
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].output);
  EXPECT_EQ(events[0].output->text, "");
}

TEST(CohereGenerate, LoaderIsRegisteredForTheEngine) {
  testing_support::TempDir dir;
  tc::TinyOptions o;
  o.oneHotToken = tc::tinyPieceId("\xE2\x96\x81the");
  tc::writeTinyCohere(dir.path(), o);
  registerCohereLoader();
  ASSERT_TRUE(speech::hasLoader(speech::kCohereKind));
  auto model = speech::loadModel(speech::kCohereKind, dir.path());
  speech::GenerationParameters p;
  p.maxTokens = 2;
  EXPECT_EQ(model->generate(tone(16000), p).text, "the the");
  EXPECT_THROW(speech::loadModel(speech::kCohereKind, dir / "missing"), std::exception);
}
