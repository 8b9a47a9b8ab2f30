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
  EXPECT_EQ(out.text, repeated("hello", 24 - 9));
  EXPECT_EQ(out.promptTokens, 9);
  EXPECT_EQ(out.generationTokens, 15);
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
  EXPECT_EQ(out.text, repeated("world", 15) + "\n" + repeated("world", 15));
  EXPECT_EQ(out.generationTokens, 30);
  EXPECT_EQ(out.promptTokens, 18);
  p.maxTokens = 20;  // the first chunk takes 15, the second what is left
  EXPECT_EQ(m->generate(tone(31 * 16000), p).text, repeated("world", 15) + "\n" + repeated("world", 5));
  p.maxTokens = 15;  // nothing left for the second
  EXPECT_EQ(m->generate(tone(31 * 16000), p).text, repeated("world", 15));
  p.maxTokens = 1024;
  EXPECT_EQ(m->generate(tone(30 * 16000), p).text, repeated("world", 15));  // exactly 30 s is one chunk
}

TEST(CohereGenerate, PromptThatFillsTheTableLeavesNoSteps) {
  testing_support::TempDir dir;
  auto m = predictable(dir, "\xE2\x96\x81hello", 9);
  auto out = m->generate(tone(16000), {});
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.generationTokens, 0);
  // Context words go into the prompt and take room from the steps.
  testing_support::TempDir dir2;
  auto roomy = predictable(dir2, "\xE2\x96\x81hello");
  roomy->setContextWords("Dova");
  auto withContext = roomy->generate(tone(16000), {});
  EXPECT_EQ(withContext.promptTokens, 11);
  EXPECT_EQ(withContext.text, repeated("hello", 13));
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
