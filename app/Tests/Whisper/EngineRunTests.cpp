// Whisper behind the real engine: loader registry, voice check, silence trim,
// the model run and the clean-up; load failures as the failed state.
#include <gtest/gtest.h>

#include <future>

#include "Murmelo/Cleanup.h"
#include "Murmelo/Engine.h"
#include "Support/Engine/HubServer.h"
#include "Support/TempDir.h"
#include "Support/Whisper/TinyWhisper.h"
#include "Whisper/WhisperModel.h"

using namespace murmelo;
namespace tw = testing_support::whisper;

namespace {

// Members are destroyed in reverse order, so the engine goes before the model folder it was given.
// Keep the folder declared first.
struct EngineRun {
  testing_support::TempDir models;
  std::unique_ptr<Engine> engine;

  // The checkpoint is written and the loader registered before anything asks the engine to load.
  // The options can spoil the checkpoint for failure tests.
  explicit EngineRun(whisper::VocabularySource vocabulary, const tw::TinyOptions& options = {}) {
    tw::writeTinyWhisper(directory(VoiceModel::whisperTurbo, models.path()), options);
    whisper::registerWhisperLoader(std::move(vocabulary));
    engine = std::make_unique<Engine>([](const std::string& raw, const Vocabulary& v) { return Cleanup::apply(raw, v); }, models.path());
  }
  // The loader registry outlives this object, so the entry with this run's vocabulary source is
  // cleared for the next test.
  ~EngineRun() { speech::registerLoader(speech::kWhisperKind, nullptr); }

  // Blocks until the load settles as ready or failed. The callback is set before load() so that no
  // state is missed, and skips the loading state because a promise takes one value only. It is
  // removed before returning, since it refers to the local promise.
  EngineState load() {
    std::promise<EngineState> done;
    engine->onState = [&](const EngineState& s) {
      if (s.kind != EngineState::loading) done.set_value(s);
    };
    auto state = done.get_future();
    engine->load(VoiceModel::whisperTurbo);
    EngineState s = state.get();
    engine->onState = nullptr;
    return s;
  }

  // Turns the callback into a blocking call; the promise stays alive on the stack until the result
  // has arrived.
  Result transcribe(std::vector<float> take) {
    std::promise<Result> done;
    auto result = done.get_future();
    engine->transcribe(std::move(take), Vocabulary{}, [&](Result r) { done.set_value(r); });
    return result.get();
  }
};

// Fills the hub cache beforehand, so loading needs no download. The folder belongs to the caller
// and must outlive the run.
whisper::VocabularySource placed(const testing_support::TempDir& dir) {
  auto source = tw::tinyVocabulary(dir / "hub");
  tw::placeVocabulary(source);
  return source;
}

}  // namespace

TEST(WhisperEngineRun, LoadsAndGivesTheReferenceText) {
  testing_support::TempDir hub;
  EngineRun run(placed(hub));
  ASSERT_EQ(run.load().kind, EngineState::ready);
  const tensor::Tensor audio = tw::expected().at("audio");
  Result r = run.transcribe(std::vector<float>(audio.f32(), audio.f32() + audio.size()));
  // The raw text is checked apart from the cleaned one, so a failure tells the model from the
  // clean-up.
  EXPECT_EQ(r.raw, tw::expectedText());
  EXPECT_EQ(r.text, Cleanup::apply(tw::expectedText(), Vocabulary{}));
  // A take with no voice never reaches the model.
  EXPECT_EQ(run.transcribe(std::vector<float>(16000 * 2, 0.0f)).raw, "");
}

TEST(WhisperEngineRun, LoadFailuresAreTheFailedState) {
  testing_support::TempDir dir;
  {
    // The tensor is removed before the weights are written, and the engine's message must still
    // carry its name.
    EngineRun run(placed(dir), {{}, [](tensor::TensorMap& w) { w.erase("encoder.ln_post.bias"); }, {}});
    const EngineState s = run.load();
    EXPECT_EQ(s.kind, EngineState::failed);
    EXPECT_NE(s.message.find("encoder.ln_post.bias"), std::string::npos) << s.message;
    // No model is loaded after it: takes give no text.
    const tensor::Tensor audio = tw::expected().at("audio");
    EXPECT_EQ(run.transcribe(std::vector<float>(audio.f32(), audio.f32() + audio.size())).raw, "");
  }
  {
    // No vocabulary in the cache, and the hub does not have it either.
    testing_support::HubServer server;
    DownloadOptions o;
    o.hub = server.base();
    o.allowPlainHttp = true;
    // The block above filled "hub" in the same folder; "empty-hub" keeps this cache empty. The
    // server has no route set, so the fetch fails.
    EngineRun run(whisperVocabulary(dir / "empty-hub", o));
    const EngineState s = run.load();
    EXPECT_EQ(s.kind, EngineState::failed);
    EXPECT_EQ(s.message, "The Whisper vocabulary couldn't be fetched: The model hub sent a bad response");
  }
}
