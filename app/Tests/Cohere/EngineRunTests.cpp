// The Cohere model behind the real engine: loader registry, voice check,
// silence trim, the model run and the transcript clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "Cohere/CohereTranscribe.h"
#include "Murmelo/Cleanup.h"
#include "Murmelo/Engine.h"
#include "Support/Cohere/TinyCohere.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Support/TempDir.h"

using namespace murmelo;
namespace tc = testing_support::cohere;

namespace {

constexpr int kRate = 16000;

// A take of `seconds` with a loud tone between `from` and `to`.
std::vector<float> voice(double seconds, double from, double to) {
  // Samples outside the tone stay at zero. Loudness alternates every 800 samples (50 ms) between
  // peaks of 0.18 and 0.3. The tone must end within the take, since the loop writes up to `to`
  // without a check.
  std::vector<float> take(static_cast<size_t>(seconds * kRate), 0.0f);
  for (size_t j = static_cast<size_t>(from * kRate); j < static_cast<size_t>(to * kRate); ++j)
    take[j] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(j) / kRate) * ((j / 800) % 2 ? 1.0f : 0.6f);
  return take;
}

// Owns a model directory and an engine loaded from it. models is declared before engine, so the
// engine is destroyed while its files still exist.
struct EngineRun {
  testing_support::TempDir models;
  std::unique_ptr<Engine> engine;
  std::promise<EngineState> ready;

  // The model files and the loader must be in place before load(), and the state handler too, or
  // an early state change could be missed.
  explicit EngineRun(std::optional<int> token) {
    tc::TinyOptions o;
    o.oneHotToken = token;
    o.checkpointNames = true;
    o.quant = tensor::QuantParams{32, 4, tensor::QuantMode::Affine};
    tc::writeTinyCohere(directory(VoiceModel::cohere4, models.path()), o);
    cohere::registerCohereLoader();
    engine = std::make_unique<Engine>([](const std::string& raw, const Vocabulary& v) { return Cleanup::apply(raw, v); }, models.path());
    engine->onState = [this](const EngineState& s) {
      // A promise takes one value, so the intermediate loading state must not settle it.
      if (s.kind != EngineState::loading) ready.set_value(s);
    };
    auto state = ready.get_future();
    engine->load(VoiceModel::cohere4);
    EXPECT_EQ(state.get().kind, EngineState::ready);
  }

  // Turns the callback into a blocking call. done is captured by reference, which works because
  // get() waits until the callback has set it.
  Result transcribe(std::vector<float> take) {
    std::promise<Result> done;
    auto result = done.get_future();
    engine->transcribe(std::move(take), Vocabulary{}, [&](Result r) { done.set_value(r); });
    return result.get();
  }
};

std::string words(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

}  // namespace

TEST(CohereEngineRun, PredictableCheckpointGivesItsText) {
  // The three bytes are U+2581, SentencePiece's mark for the start of a word, which becomes a
  // space in the text. As this token always wins, no end token appears and the run stops at its
  // limit, here after 14 words.
  EngineRun run(tc::tinyPieceId("\xE2\x96\x81hello"));
  Result r = run.transcribe(voice(3.0, 0.8, 2.2));
  EXPECT_EQ(r.raw, words("hello", 14));
  EXPECT_EQ(r.text, Cleanup::apply(words("hello", 14), Vocabulary{}));
  EXPECT_FALSE(r.text.empty());
  // A take with no voice never reaches the model.
  EXPECT_EQ(run.transcribe(std::vector<float>(3 * kRate, 0.0f)).text, "");
}

TEST(CohereEngineRun, EndOfTextBiasGivesEmptyText) {
  // The end token wins at the first step, so no text is produced.
  EngineRun run(1);  // <|endoftext|>
  Result r = run.transcribe(voice(3.0, 0.8, 2.2));
  EXPECT_EQ(r.raw, "");
  EXPECT_EQ(r.text, "");
}

TEST(CohereEngineRun, LongTakeIsTwoChunksJoinedByALineBreak) {
  EngineRun run(tc::tinyPieceId("\xE2\x96\x81world"));
  // The tone fills 30.6 of the 31 seconds, so trimming silence leaves the take too long for one
  // chunk. Each chunk is decoded separately and reaches its own limit of 14 words.
  Result r = run.transcribe(voice(31.0, 0.2, 30.8));
  EXPECT_EQ(r.raw, words("world", 14) + "\n" + words("world", 14));
}
