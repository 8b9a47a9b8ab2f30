/*
 * Checks the parts every speech model shares: the default generation parameters, the registry that
 * maps a kind to a loader, and the entry points that mix several channels down to one. Two small
 * models stand in for real ones; one answers with what it was given and the other keeps the
 * samples it heard. Registered loaders outlast a single call, so the registry test uses a kind of
 * its own and removes it at the end.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Speech/SpeechModel.h"

namespace {

class EchoModel final : public speech::SpeechModel {
 public:
  explicit EchoModel(std::string folder) : folder_(std::move(folder)) {}
  speech::TranscriptionOutput generate(std::span<const float> audio, const speech::GenerationParameters& p) override {
    speech::TranscriptionOutput out;
    // Folder name and sample count together show that both the path and the audio got through:
    // five samples from /models/here give "here:5".
    out.text = folder_ + ":" + std::to_string(audio.size());
    out.language = p.language;
    return out;
  }

 private:
  std::string folder_;
};

}  // namespace

TEST(GenerationParameters, AreTheEnginesValues) {
  const speech::GenerationParameters p;
  EXPECT_EQ(p.maxTokens, 1024);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_FALSE(p.verbose);
  EXPECT_EQ(p.language, "en");
  EXPECT_EQ(p.chunkDuration, 30.0f);
  EXPECT_EQ(p.minChunkDuration, 1.0f);
  EXPECT_EQ(p.repetitionPenalty, 1.0f);
  EXPECT_EQ(p.repetitionContextSize, 32);
  EXPECT_FALSE(p.kvBits.has_value());
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_EQ(p.task, "transcribe");
}

TEST(LoaderRegistry, FindsRegisteredKindsOnly) {
  const std::string kind = "registry-test";
  EXPECT_FALSE(speech::hasLoader(kind));
  // A hand-written try lets the test look inside the exception, which must carry the kind both as
  // a field and in its message.
  try {
    speech::loadModel(kind, "/nowhere");
    FAIL() << "loaded without a loader";
  } catch (const speech::NoLoader& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_NE(std::string(e.what()).find(kind), std::string::npos);
  }

  speech::registerLoader(kind, [](const std::filesystem::path& folder) -> std::unique_ptr<speech::SpeechModel> {
    if (folder.filename() == "broken") throw std::runtime_error("broken.safetensors is cut short");
    // A loader that returns null must not hand a null model to the caller; loadModel is expected
    // to turn it into a runtime_error.
    if (folder.filename() == "empty") return nullptr;
    return std::make_unique<EchoModel>(folder.filename().string());
  });
  EXPECT_TRUE(speech::hasLoader(kind));
  auto model = speech::loadModel(kind, "/models/here");
  const std::vector<float> audio(5, 0.0f);
  EXPECT_EQ(model->generate(audio, {}).text, "here:5");
  EXPECT_THROW(
      {
        try {
          speech::loadModel(kind, "/models/broken");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "broken.safetensors is cut short");
          // Rethrown so that the outer EXPECT_THROW still sees it after the message has been
          // checked.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(speech::loadModel(kind, "/models/empty"), std::runtime_error);

  // The default stream is the whole text, then the output.
  auto events = model->stream(audio, {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "here:5");
  ASSERT_TRUE(events[1].output.has_value());
  EXPECT_EQ(events[1].output->language, "en");

  // Registering null removes the kind. Without this, a repeated run in the same process would fail
  // at the first check.
  speech::registerLoader(kind, nullptr);
  EXPECT_FALSE(speech::hasLoader(kind));
}

namespace {

// Keeps the samples of its last run.
class RecordingModel final : public speech::SpeechModel {
 public:
  speech::TranscriptionOutput generate(std::span<const float> audio, const speech::GenerationParameters&) override {
    // Copied because a span doesn't own its samples, which may be a temporary mix that is gone
    // after the call.
    heard.assign(audio.begin(), audio.end());
    return {};
  }
  std::vector<float> heard;
};

}  // namespace

TEST(GenerationEntry, AudioOfSeveralChannelsIsAveragedOverTheLastAxis) {
  RecordingModel model;
  // Three frames of two channels, channels on the last axis: [[1, 3], [-2, 2], [0.5, 0]].
  const std::vector<float> stereo = {1, 3, -2, 2, 0.5f, 0};
  model.generateChannels(stereo, 2, {});
  EXPECT_EQ(model.heard, (std::vector<float>{2, 0, 0.25f}));
  const std::vector<float> three = {3, 6, 9, 0, 0, 3};
  // Reaches generate through the default stream. The frames average to (3 + 6 + 9) / 3 = 6 and (0
  // + 0 + 3) / 3 = 1.
  model.streamChannels(three, 3, {});
  EXPECT_EQ(model.heard, (std::vector<float>{6, 1}));
  // One channel passes unchanged; a count that does not divide the samples drops the partial frame.
  model.generateChannels(stereo, 1, {});
  EXPECT_EQ(model.heard, stereo);
  model.generateChannels(std::vector<float>{1, 2, 3}, 2, {});
  EXPECT_EQ(model.heard, (std::vector<float>{1.5f}));
  // The run before left 1.5 in `heard`, so finding it empty shows that generate was still called,
  // with no samples.
  model.generateChannels(std::vector<float>{}, 2, {});
  EXPECT_TRUE(model.heard.empty());
  // Zero channels gives no samples at all instead of a division by zero.
  EXPECT_EQ(speech::mono(stereo, 0), std::vector<float>{});
}
