/*
 * Checks the audio front end: the mel filter bank, the features computed through it, pre-emphasis
 * and the window. Two tests compare against arrays stored in frontend.safetensors, and the other
 * two build their signals in place and check shapes, zeros and symmetry. The shared settings are
 * 16 kHz audio, a 512-point transform, a 400-sample window and a 160-sample hop, and features come
 * out as [1, bands, frames].
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Cohere/CohereTranscribeAudio.h"
#include "Speech/Mel.h"
#include "Tensor/Safetensors.h"

using namespace cohere;
namespace audio = cohere::CohereTranscribeAudio;

namespace {

const tensor::TensorMap& reference() {
  // A function-local static, so the file is read at the first call and the same map serves the
  // later ones.
  static const tensor::TensorMap ref = tensor::readSafetensors(std::string(COHERE_REFERENCE_DIR) + "/frontend.safetensors");
  return ref;
}

std::vector<float> values(const tensor::Tensor& t) { return std::vector<float>(t.f32(), t.f32() + t.size()); }

tensor::Tensor features(const std::vector<float>& samples, int mels = 16) {
  return audio::computeFeatures(samples, speech::melFilters(16000, 512, mels, 0, 8000), 512, 400, 160);
}

}  // namespace

TEST(CohereFrontEnd, FilterBankMatchesTheNumpyReference) {
  for (int mels : {16, 128}) {
    auto ours = speech::melFilters(16000, 512, mels, 0, 8000);
    const auto& theirs = reference().at("filters" + std::to_string(mels));
    ASSERT_EQ(ours.shape(), theirs.shape());
    for (int64_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours.f32()[i], theirs.f32()[i], 1e-7f) << mels << " at " << i;
  }
  // Slaney scale: linear to 1 kHz, then ln(6.4)/27 per mel.
  EXPECT_NEAR(speech::hzToMel(1000, speech::MelScale::Slaney), 15.0, 1e-12);
  EXPECT_NEAR(speech::hzToMel(6400, speech::MelScale::Slaney), 42.0, 1e-9);
  EXPECT_NEAR(speech::melToHz(speech::hzToMel(3210, speech::MelScale::Slaney), speech::MelScale::Slaney), 3210, 1e-9);
}

TEST(CohereFrontEnd, FeaturesMatchTheNumpyReference) {
  const auto samples = values(reference().at("audio"));
  for (int mels : {16, 128}) {
    // The stored filters go in instead of our own, so a difference here comes from computeFeatures
    // and not from the filter bank.
    auto ours = audio::computeFeatures(samples, reference().at("filters" + std::to_string(mels)), 512, 400, 160);
    const auto& theirs = reference().at("features" + std::to_string(mels));
    ASSERT_EQ(ours.shape(), theirs.shape());
    EXPECT_EQ(ours.shape(), (tensor::Shape{1, mels, 51}));
    float worst = 0;
    for (int64_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours.f32()[i] - theirs.f32()[i]));
    EXPECT_LT(worst, 2e-3f) << mels << " bands";
  }
}

TEST(CohereFrontEnd, FrameCountsAndEdgeCases) {
  struct Case { size_t samples; int64_t frames; };
  // The frame count is 1 + samples / 160 in whole numbers: 159 samples give 1, 160 give 2, 321
  // give 1 + 2 = 3, and an empty take still gives 1.
  const Case cases[] = {{16000, 101}, {160, 2}, {0, 1}, {1, 1}, {159, 1}, {321, 3}};
  for (const auto& c : cases) {
    std::vector<float> x(c.samples);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * static_cast<float>(i));
    auto f = features(x);
    EXPECT_EQ(f.shape(), (tensor::Shape{1, 16, c.frames})) << c.samples;
  }
  // The last frame holds no features: it is zero in every band.
  for (size_t n : {16000u, 321u, 160u}) {
    std::vector<float> x(n);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * static_cast<float>(i * i % 911));
    const auto f = features(x);
    const int64_t T = f.dim(2);
    // Values lie band by band, T frames to a band, so m * T + T - 1 is the last frame of band m.
    for (int64_t m = 0; m < 16; ++m) ASSERT_EQ(f.f32()[m * T + T - 1], 0.0f) << n << " samples, band " << m;
  }
  // Silence normalises to exactly zero; so does a single frame.
  for (auto f : {features(std::vector<float>(16000, 0.0f)), features({0.3f, -0.2f}), features({})}) {
    for (int64_t i = 0; i < f.size(); ++i) ASSERT_EQ(f.f32()[i], 0.0f);
  }
  // A [1, N] array gives the features of the N samples.
  std::vector<float> x(4000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.003f * static_cast<float>(i * i % 977));
  auto flat = features(x);
  auto two = audio::computeFeatures(tensor::Tensor::fromFloats({1, 4000}, x), speech::melFilters(16000, 512, 16, 0, 8000), 512, 400, 160);
  EXPECT_EQ(values(flat), values(two));
}

TEST(CohereFrontEnd, PreEmphasisAndWindow) {
  EXPECT_EQ(audio::preEmphasis({0.5f}, 0.97f), std::vector<float>{0.5f});
  EXPECT_EQ(audio::preEmphasis({}, 0.97f), std::vector<float>{});
  auto y = audio::preEmphasis({1.0f, 1.0f, 0.0f}, 0.97f);
  EXPECT_FLOAT_EQ(y[0], 1.0f);
  // Each output is x[i] - 0.97 * x[i - 1], and the first sample passes unchanged, having none
  // before it.
  EXPECT_FLOAT_EQ(y[1], 1.0f - 0.97f);
  EXPECT_FLOAT_EQ(y[2], -0.97f);
  auto w = audio::centeredWindow(512, 400);
  ASSERT_EQ(w.size(), 512u);
  // The 400 window points sit in the middle of 512, which leaves (512 - 400) / 2 = 56 zeros on
  // either side.
  for (int i = 0; i < 56; ++i) {
    EXPECT_EQ(w[static_cast<size_t>(i)], 0.0f);
    EXPECT_EQ(w[static_cast<size_t>(511 - i)], 0.0f);
  }
  // The window's own end points, 56 and 455, are zero too, so it is symmetric about the gap
  // between 255 and 256.
  EXPECT_EQ(w[56], 0.0f);
  EXPECT_EQ(w[455], 0.0f);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(w[static_cast<size_t>(56 + i)], w[static_cast<size_t>(455 - i)]);
  EXPECT_GT(w[256], 0.99f);
  auto narrow = audio::centeredWindow(256, 400);
  EXPECT_EQ(narrow.size(), 256u);
  EXPECT_EQ(narrow[0], 0.0f);
  EXPECT_EQ(narrow[255], 0.0f);
}
