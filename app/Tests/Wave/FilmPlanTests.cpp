// The film's arithmetic: the scale, the frame count and the timeline.
#include <gtest/gtest.h>

#include <cmath>

#include "Murmelo/Film.h"

using namespace murmelo;

// The whole string must be a number, so "2x" is refused and not read as 2. Refused values give no
// scale at all, which leaves the default to the caller; only values that are too large are pulled
// back, to 8.
TEST(FilmScale, OnlyFiniteNumbersAboveZeroCappedAtEight) {
  struct Case {
    const char* value;
    std::optional<double> scale;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"0", std::nullopt},    {"-1", std::nullopt},
      {"two", std::nullopt},   {"nan", std::nullopt}, {"inf", std::nullopt}, {"2", 2.0},
      {"1.5", 1.5},            {"100", 8.0},         {"2x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Film::scale(c.value), c.scale) << (c.value ? c.value : "(unset)");
}

TEST(FilmFrames, CountsTruncateTheSum) {
  EXPECT_EQ(Film::frameCount(0.35, false), 458);
  EXPECT_EQ(Film::frameCount(0.35, true), 506);
  EXPECT_EQ(Film::frameCount(1, false), 497);
  EXPECT_EQ(Film::frameCount(-7.29, false), 0) << "a total below 1";
  EXPECT_EQ(Film::frameCount(-1e9, true), 0);
  EXPECT_EQ(Film::frameCount(std::nan(""), false), 0);
  EXPECT_EQ(Film::frameCount(1e12, false), Film::maxFrames);
  EXPECT_EQ(Film::frameCount(std::numeric_limits<double>::infinity(), false), 0);
}

// Recording lasts 363 frames (6.05 s) and working lasts the writing time, 21 frames for 0.35 s.
// The result then stays 36 frames when pasted and 84 when failed, and idle closes with 38.
TEST(FilmFrames, TimelineByFrame) {
  struct Case {
    double writing;
    bool failed;
    int first[4];  // first frame of recording, working, result, idle
    int total;
  } cases[] = {
      {0.35, false, {0, 363, 384, 420}, 458},
      {0.35, true, {0, 363, 384, 468}, 506},
      {1, false, {0, 363, 423, 459}, 497},
  };
  for (const auto& c : cases) {
    const TalkPhase result = c.failed ? TalkPhase::failed : TalkPhase::pasted;
    const TalkPhase order[4] = {TalkPhase::recording, TalkPhase::working, result, TalkPhase::idle};
    for (int i = 0; i < c.total; ++i) {
      // Finds the last leg whose first frame is not after i, so a boundary frame belongs to the
      // new leg: 383 is working, 384 the result.
      int leg = 0;
      while (leg < 3 && i >= c.first[leg + 1]) ++leg;
      EXPECT_EQ(Film::phaseAt(i / 60.0, c.writing, c.failed), order[leg]) << "frame " << i << " writing " << c.writing;
    }
  }
}

TEST(FilmAudio, LevelsAndSpectraPerChunk) {
  // 782 samples split into chunks of 341, 341 and 100. The constant 0.05 gives level 0.6, a factor
  // of 12, so 0.5 would give 6 and is capped.
  std::vector<float> samples(341 * 2 + 100, 0.05f);
  for (size_t k = 341; k < 682; ++k) samples[k] = 0.5f;
  int calls = 0;
  const auto audio = Film::prepare(samples, [&](const float*, size_t n) {
    ++calls;
    // Returns the chunk length in thousandths, so the spectrum itself shows how many samples the
    // analyser was given.
    return std::vector<float>(32, static_cast<float>(n) / 1000);
  });
  ASSERT_EQ(audio.levels.size(), 3u);
  EXPECT_FLOAT_EQ(audio.levels[0], 0.6f);
  EXPECT_FLOAT_EQ(audio.levels[1], 1.0f) << "capped at 1";
  EXPECT_FLOAT_EQ(audio.levels[2], 0.6f);
  EXPECT_EQ(calls, 3);
  EXPECT_FLOAT_EQ(audio.spectra[2][0], 0.1f) << "the last chunk is shorter";
  EXPECT_EQ(Film::level(nullptr, 0), 0);
  const float bad[] = {std::nanf(""), 0};
  EXPECT_EQ(Film::level(bad, 2), 0);
  EXPECT_TRUE(Film::prepare({}, {}).levels.empty());
}
