#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Cohere/Trim.h"

using cohere::Heard;
using cohere::listen;
using cohere::trimSilence;

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 320;

const char* kVoice = "a voice: 100 ms well above its own quiet";
const char* kQuiet = "quiet, and nothing in it rose well above that quiet for 100 ms";
const char* kHum = "one steady sound from start to end, like a fan or hum";
const char* kCantTell = "can't tell: sound from start to end, so it goes through";
const char* kShort = "shorter than 20 ms";

// Builds takes frame by frame. A loud stretch is a square wave whose last
// sample is zero, so the pre-emphasis does not spill its energy into the
// frame that follows.
struct Take {
  std::vector<float> samples;
  Take& silence(int frames) {
    samples.insert(samples.end(), static_cast<size_t>(frames) * kFrame, 0.0f);
    return *this;
  }
  Take& square(int frames, float amplitude) {
    const size_t count = static_cast<size_t>(frames) * kFrame;
    for (size_t j = 0; j < count; ++j) samples.push_back(j % 2 ? -amplitude : amplitude);
    if (count) samples.back() = 0.0f;
    return *this;
  }
  Take& seconds(double s, float amplitude) {  // a stretch of whole frames
    return amplitude == 0.0f ? silence(static_cast<int>(s * 50)) : square(static_cast<int>(s * 50), amplitude);
  }
};

struct VerdictCase {
  std::string name;
  std::vector<float> samples;
  bool voice;
  std::string why;
};

}  // namespace

TEST(VoiceCheck, VerdictsFollowTheRulesInOrder) {
  std::vector<float> alternating;  // loud throughout, never quiet, never steady
  for (int i = 0; i < 50; ++i) {
    const float a = (i % 3 == 0) ? 0.1f : 0.3f;
    for (int j = 0; j < kFrame; ++j) alternating.push_back(j % 2 ? -a : a);
  }
  const std::vector<VerdictCase> cases = {
      {"empty", {}, false, kShort},
      {"319 samples", std::vector<float>(319, 0.5f), false, kShort},
      {"one second of digital silence", Take().silence(50).samples, false, kQuiet},
      {"four loud frames", Take().silence(20).square(4, 0.1f).silence(26).samples, false, kQuiet},
      {"five loud frames", Take().silence(20).square(5, 0.1f).silence(25).samples, true, kVoice},
      {"five loud frames split after the fourth",
       Take().silence(20).square(4, 0.1f).silence(1).square(1, 0.1f).silence(24).samples, false, kQuiet},
      {"four, a gap, then five", Take().silence(20).square(4, 0.1f).silence(1).square(5, 0.1f).silence(20).samples,
       true, kVoice},
      {"a steady hum", Take().square(100, 0.05f).samples, false, kHum},
      {"loud and varying, no quiet stretch", alternating, true, kCantTell},
      {"quiet noise under the floor", Take().square(50, 0.0005f).samples, false, kQuiet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Heard heard = listen(c.samples, kRate);
    EXPECT_EQ(heard.voice, c.voice);
    EXPECT_EQ(heard.why, c.why);
  }
}

TEST(VoiceCheck, LevelsInDecibels) {
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  Heard empty = listen({}, kRate);
  EXPECT_EQ(empty.loudest, minusInfinity);
  EXPECT_EQ(empty.quietest, minusInfinity);

  Heard silent = listen(Take().silence(50).samples, kRate);
  EXPECT_FLOAT_EQ(silent.loudest, -120.0f);
  EXPECT_FLOAT_EQ(silent.quietest, -120.0f);

  // One whole frame: both levels are that frame's.
  Heard one = listen(std::vector<float>(320, 0.1f), kRate);
  EXPECT_NEAR(one.loudest, -20.0f, 1e-3);
  EXPECT_NEAR(one.quietest, -20.0f, 1e-3);

  // Samples after the last whole frame are not measured.
  std::vector<float> tail(320, 0.1f);
  tail.insert(tail.end(), 319, 1.0f);
  EXPECT_NEAR(listen(tail, kRate).loudest, -20.0f, 1e-3);

  // Of 40 frames the 5th percentile is the third from the bottom (index 2):
  // two quiet frames leave it loud, three make it quiet.
  Heard twoQuiet = listen(Take().square(2, 0.001f).square(38, 0.5f).samples, kRate);
  EXPECT_NEAR(twoQuiet.quietest, -6.03f, 0.02);  // the run ends on a zero sample
  EXPECT_NEAR(twoQuiet.loudest, -6.0206f, 0.01);
  Heard threeQuiet = listen(Take().square(3, 0.001f).square(37, 0.5f).samples, kRate);
  EXPECT_NEAR(threeQuiet.quietest, -60.0f, 0.01);
  // Under 20 frames it is the quietest frame itself.
  Heard few = listen(Take().square(1, 0.01f).square(18, 0.5f).samples, kRate);
  EXPECT_NEAR(few.quietest, -40.0f, 0.05);
}

TEST(VoiceCheck, BrokenSamplesNeverCrashOrCountAsQuiet) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  Take withNan;
  withNan.silence(50);
  for (int j = 0; j < kFrame; ++j) withNan.samples[10 * kFrame + j] = nan;
  Heard a = listen(withNan.samples, kRate);
  EXPECT_FALSE(a.voice);
  EXPECT_EQ(a.why, kQuiet);
  EXPECT_FLOAT_EQ(a.quietest, -120.0f);  // NaN sorts last, never onto the percentile

  std::vector<float> allNan(16000, nan);
  Heard b = listen(allNan, kRate);
  EXPECT_FALSE(b.why.empty());
  EXPECT_TRUE(trimSilence(allNan, kRate).empty());

  std::vector<float> infinite(16000, 0.0f);
  for (int j = 0; j < 10 * kFrame; ++j) infinite[4000 + j] = inf;
  Heard c = listen(infinite, kRate);
  EXPECT_FALSE(c.why.empty());
  trimSilence(infinite, kRate);  // must simply return
}

TEST(VoiceCheck, OtherSampleRatesUseTheirOwnFrames) {
  // 8 kHz: 160-sample frames, so 159 samples is too short and 160 is one frame.
  EXPECT_EQ(listen(std::vector<float>(159, 0.1f), 8000).why, kShort);
  EXPECT_NE(listen(std::vector<float>(160, 0.1f), 8000).why, kShort);
  // Below 50 there are no frames at all.
  EXPECT_EQ(listen(std::vector<float>(1000, 0.1f), 49).why, kShort);
  EXPECT_TRUE(trimSilence(std::vector<float>(1000, 0.1f), 49, Heard{true, kVoice, 0, 0}).empty());
}

namespace {
struct TrimCase {
  std::string name;
  std::vector<float> samples;
  std::optional<Heard> heard;
  long start;  // -1: empty result
  long end;
};
}  // namespace

TEST(SilenceTrim, KeepsAQuarterSecondAroundTheSound) {
  const Heard yes{true, kVoice, 0, 0};
  const Heard no{false, kQuiet, 0, 0};
  const auto speechMiddle = Take().seconds(1.0, 0).seconds(1.0, 0.2f).seconds(1.0, 0).samples;
  const auto speechEarly = Take().seconds(0.1, 0).seconds(1.0, 0.2f).seconds(1.9, 0).samples;
  const auto speechLate = Take().seconds(1.0, 0).seconds(1.9, 0.2f).seconds(0.1, 0).samples;
  const auto wholeTake = Take().seconds(2.0, 0.2f).samples;
  // Threshold clamping: a shoulder frame either side of the candidate thresholds.
  // Loudest 0.5: the threshold is 0.01, not 0.05, so a shoulder at 0.02 is kept.
  const auto loud = Take().seconds(1.0, 0).square(10, 0.02f).square(10, 0.5f).seconds(1.0, 0).samples;
  // Loudest 0.05: threshold 0.005; 0.006 is kept, 0.004 is not.
  const auto midKept = Take().seconds(1.0, 0).square(10, 0.006f).square(10, 0.05f).seconds(1.0, 0).samples;
  const auto midCut = Take().seconds(1.0, 0).square(10, 0.004f).square(10, 0.05f).seconds(1.0, 0).samples;
  // Loudest 0.01: threshold 0.002; 0.003 is kept, 0.0015 is not.
  const auto quietKept = Take().seconds(1.0, 0).square(10, 0.003f).square(10, 0.01f).seconds(1.0, 0).samples;
  const auto quietCut = Take().seconds(1.0, 0).square(10, 0.0015f).square(10, 0.01f).seconds(1.0, 0).samples;
  const long shoulder = 50 * kFrame - 4000, loudStart = 60 * kFrame - 4000, loudEnd = 70 * kFrame + 4000;

  const std::vector<TrimCase> cases = {
      {"speech from 1 s to 2 s", speechMiddle, yes, 12000, 36000},
      {"speech in the first quarter second keeps the start", speechEarly, yes, 0, 55 * kFrame + 4000},
      {"speech in the last quarter second keeps the end", speechLate, yes, 50 * kFrame - 4000, 48000},
      {"nothing to cut", wholeTake, yes, 0, 32000},
      {"loudest 0.5 clamps to 0.01", loud, yes, shoulder, loudEnd},
      {"loudest 0.05 gives 0.005, kept", midKept, yes, shoulder, loudEnd},
      {"loudest 0.05 gives 0.005, cut", midCut, yes, loudStart, loudEnd},
      {"loudest 0.01 floors at 0.002, kept", quietKept, yes, shoulder, loudEnd},
      {"loudest 0.01 floors at 0.002, cut", quietCut, yes, loudStart, loudEnd},
      {"a verdict without a voice", speechMiddle, no, -1, -1},
      {"no verdict: judges the take itself", speechMiddle, std::nullopt, 12000, 36000},
      {"no verdict on silence", Take().seconds(1.0, 0).samples, std::nullopt, -1, -1},
      {"a voice but nothing above the floor", Take().seconds(1.0, 0).samples, yes, -1, -1},
      {"exactly one frame, whatever the verdict", std::vector<float>(320, 0.5f), yes, -1, -1},
      {"empty", {}, yes, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = trimSilence(c.samples, kRate, c.heard);
    if (c.start < 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(static_cast<long>(out.size()), c.end - c.start);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), c.samples.begin() + c.start));
  }
}
