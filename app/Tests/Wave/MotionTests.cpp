// The wave's motion model: pure arithmetic, checked step by step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Murmelo/Wave.h"

using murmelo::spectrumColor;
using murmelo::TalkPhase;
using murmelo::WaveMotion;

namespace {

// Has the full 32 bands, so it counts as a real spectrum that is quiet; an empty vector would be
// treated differently.
const std::vector<float> silence(32, 0.0f);

// A motion that has been recording since t0 with the given level.
WaveMotion recording(double t0, double level = 0) {
  WaveMotion m;
  // Time and since are equal, so no step runs yet: the phase and the start are stamped while the
  // followers remain at 0, whatever level is passed.
  m.advance(t0, level, silence, TalkPhase::recording, t0);
  return m;
}

}  // namespace

// An empty `at` means that no frame has been seen yet, which the first advance depends on. Without
// a recording alpha is 0 at any time asked for.
TEST(WaveMotion, NewObjectHasTheInitialState) {
  WaveMotion m;
  EXPECT_EQ(m.smooth, 0);
  EXPECT_EQ(m.phase, TalkPhase::idle);
  EXPECT_EQ(m.before, TalkPhase::idle);
  EXPECT_FALSE(m.at);
  EXPECT_FALSE(m.hidden);
  EXPECT_EQ(m.bands.size(), 32u);
  EXPECT_TRUE(m.sparks.empty());
  EXPECT_EQ(m.sparkTick, 0);
  EXPECT_EQ(m.alpha(123), 0);
}

// Steps are 1/240 s long and a step that has begun runs whole: 0.01 s is 2.4 steps, so three run.
// After a long pause only the last 0.25 s is simulated, 60 steps, which bounds the work of one
// frame.
TEST(WaveMotion, StepCountsFollowTheCatchUpWindowAndTheCap) {
  struct Case {
    const char* name;
    double gap;
    int steps;
  } cases[] = {
      {"0.01 s runs three steps", 0.01, 3},
      {"one step's worth", 1.0 / 240, 1},
      {"1 s simulates only the last 0.25 s", 1.0, 60},
      {"a minute too", 60.0, 60},
      {"the same time again", 0.0, 0},
  };
  for (const auto& c : cases) {
    WaveMotion m = recording(500);
    const int64_t ticks = m.sparkTick;
    m.advance(500 + c.gap, 0, silence, TalkPhase::recording, 500);
    EXPECT_EQ(m.lastSteps, c.steps) << c.name;
    // The spark counter moves once per step, so it is held back by the same cap.
    EXPECT_EQ(m.sparkTick - ticks, c.steps) << c.name;
    EXPECT_EQ(*m.at, 500 + c.gap) << c.name;
  }
}

TEST(WaveMotion, FirstCallInRecordingStartsAtTheEarlierOfTimeAndSince) {
  WaveMotion m;
  m.advance(100, 0, silence, TalkPhase::recording, 99.99);
  EXPECT_EQ(m.start, 99.99);
  EXPECT_EQ(m.changed, 99.99);
  EXPECT_EQ(m.lastSteps, 3);  // from 99.99, at most 0.25 s back

  WaveMotion far;
  far.advance(100, 0, silence, TalkPhase::recording, 40);
  EXPECT_EQ(far.start, 40);
  // The start keeps the true time, 40, for whatever is measured from it, though only the last 0.25
  // s is stepped through.
  EXPECT_EQ(far.lastSteps, 60);

  WaveMotion later;  // a since in the future does not move the start past t
  later.advance(100, 0, silence, TalkPhase::recording, 101);
  EXPECT_EQ(later.start, 100);
  EXPECT_EQ(later.lastSteps, 0);
}

// Idle without an earlier recording sets no hidden time, so there is no fade-out to show and alpha
// stays 0.
TEST(WaveMotion, FirstCallInIdleDrawsNothing) {
  WaveMotion m;
  m.advance(100, 0.5, silence, TalkPhase::idle, 50);
  EXPECT_FALSE(m.hidden);
  EXPECT_EQ(m.alpha(100), 0);
  EXPECT_EQ(m.alpha(1000), 0);
}

TEST(WaveMotion, AClockThatGoesBackResetsAsIfComingFromIdle) {
  WaveMotion m = recording(10, 0.8);
  m.advance(10.2, 0.8, silence, TalkPhase::recording, 10);
  ASSERT_GT(m.smooth, 0.5);
  // done and the spark are planted by hand, so that the checks below can tell a real reset from
  // values that were 0 all along.
  m.done = 0.3;
  m.sparks.push_back({});
  m.advance(4, 0, silence, TalkPhase::recording, 3.99);
  EXPECT_EQ(m.before, TalkPhase::idle);
  EXPECT_EQ(m.start, 3.99);
  EXPECT_EQ(m.done, 0);
  EXPECT_TRUE(m.sparks.empty());
  EXPECT_EQ(m.smooth, 0);  // three steps at level 0 from the reset
  EXPECT_EQ(*m.at, 4);

  // In pasted a clock that goes back reruns pasted's entry: doneStart moves.
  WaveMotion p = recording(10);
  p.advance(11, 0, silence, TalkPhase::pasted, 11);
  p.advance(20, 0, silence, TalkPhase::pasted, 11);
  // Time runs back from 20 to 15 within the same phase. The phase before then reads idle and no
  // longer recording, which shows that the entry ran again.
  p.advance(15, 0, silence, TalkPhase::pasted, 11);
  EXPECT_EQ(p.doneStart, 11);
  EXPECT_EQ(p.before, TalkPhase::idle);
}

// Each entry is stamped with since, the time the phase changed, and not with the time of the frame
// that noticed it: working is seen at 10.5 but starts at 10.4. Failed and pasted share doneStart
// and differ in the failed flag. A new recording clears both the hidden time and doneStart.
TEST(WaveMotion, PhaseEntriesStampTheirTimes) {
  WaveMotion m = recording(10);
  m.advance(10.5, 0, silence, TalkPhase::working, 10.4);
  EXPECT_EQ(m.workStart, 10.4);
  EXPECT_EQ(m.before, TalkPhase::recording);
  m.advance(11, 0, silence, TalkPhase::failed, 10.9);
  EXPECT_TRUE(m.failed);
  EXPECT_EQ(m.doneStart, 10.9);
  m.advance(12, 0, silence, TalkPhase::idle, 11.95);
  ASSERT_TRUE(m.hidden);
  EXPECT_EQ(*m.hidden, 11.95);
  m.advance(13, 0, silence, TalkPhase::pasted, 13);
  EXPECT_FALSE(m.failed);
  EXPECT_EQ(m.doneStart, 13);
  m.advance(14, 0, silence, TalkPhase::recording, 14);
  EXPECT_FALSE(m.hidden);
  EXPECT_EQ(m.doneStart, 0);
}

TEST(WaveMotion, StepsBeforeThePhaseChangeRunInTheOldPhase) {
  WaveMotion m = recording(10);
  // 25 steps from 10 to 10.101; those at or after 10.052 (the last 12) are working.
  m.advance(10.101, 0, silence, TalkPhase::working, 10.052);
  // 0.101 s is 24.24 steps, so 25 run. After the change 0.049 s remain, or 11.76 steps, so 12 of
  // them belong to working.
  EXPECT_EQ(m.lastSteps, 25);
  const double k = 1 - std::exp(-WaveMotion::dt / 0.1);
  EXPECT_NEAR(k, 0.040810542890861834, 1e-15);
  // A follower closes the fraction k of its remaining distance at each step, so after 12 steps (1
  // - k) to the power of 12 is left.
  EXPECT_NEAR(m.work, 1 - std::pow(1 - k, 12), 1e-12);
}

TEST(WaveMotion, LevelFollowersRiseFastAndFallSlowly) {
  WaveMotion m = recording(0);
  // Half a step of time still runs one whole step of dt, which is why the expected values use the
  // full dt.
  m.advance(1.0 / 240 * 0.5, 1, silence, TalkPhase::recording, 0);  // one step at level 1
  ASSERT_EQ(m.lastSteps, 1);
  EXPECT_NEAR(m.smooth, 1 - std::exp(-WaveMotion::dt / 0.028), 1e-15);
  EXPECT_NEAR(m.slow, 1 - std::exp(-WaveMotion::dt / 0.075), 1e-15);
  const double s = m.smooth, sl = m.slow;
  m.advance(1.0 / 240 * 1.5, 0, silence, TalkPhase::recording, 0);  // one step at level 0
  EXPECT_NEAR(m.smooth, s - s * (1 - std::exp(-WaveMotion::dt / 0.115)), 1e-15);
  EXPECT_NEAR(m.slow, sl - sl * (1 - std::exp(-WaveMotion::dt / 0.42)), 1e-15);
}

TEST(WaveMotion, SpringsCarryTheWaveToItsFinishedShape) {
  WaveMotion m = recording(0);
  double t = 0;
  // Plays frames at 60 a second, four steps each. t carries over from call to call, so the three
  // phases follow one another on one timeline.
  auto run = [&](double seconds, TalkPhase p, double since) {
    for (double end = t + seconds; t < end;) {
      t += 1.0 / 60;
      m.advance(t, 0, silence, p, since);
    }
  };
  run(1, TalkPhase::working, 0);
  EXPECT_NEAR(m.compress, 1, 0.01);
  EXPECT_NEAR(m.done, 0, 1e-9);
  run(1, TalkPhase::pasted, 1);
  EXPECT_NEAR(m.done, 1, 0.01);
  // In idle each spring holds its side.
  run(1, TalkPhase::idle, 2);
  EXPECT_NEAR(m.done, 1, 0.01);
  EXPECT_NEAR(m.compress, 1, 0.01);
  // One semi-implicit Euler step from rest.
  WaveMotion one = recording(0);
  one.advance(0.5 / 240, 0, silence, TalkPhase::pasted, 0);
  // The stiffness for a response time of 0.36 s; the next value but one is the damping for a ratio
  // of 0.94. From rest the damping term is zero, so one step gives speed K1 * dt, about 1.269.
  const double K1 = std::pow(2 * M_PI / 0.36, 2);
  EXPECT_NEAR(K1, 304.61741978670864, 1e-9);
  EXPECT_NEAR(4 * M_PI * 0.94 / 0.36, 32.81218993749339, 1e-12);
  EXPECT_NEAR(one.speed, K1 * WaveMotion::dt, 1e-12);
  // The position moves with the speed just updated, giving about 0.0053. Using the old speed would
  // leave it at 0 after the first step.
  EXPECT_NEAR(one.done, K1 * WaveMotion::dt * WaveMotion::dt, 1e-12);
}

TEST(WaveMotion, BandsFollowOnlyAFullSpectrumInRecording) {
  std::vector<float> loud(32, 0.5f);
  WaveMotion m = recording(0);
  m.advance(0.5 / 240, 0, loud, TalkPhase::recording, 0);
  EXPECT_TRUE(m.hasLiveSpectrum);
  EXPECT_NEAR(m.bands[7], 0.5 * (1 - std::exp(-WaveMotion::dt / 0.025)), 1e-12);

  const auto before = m.bands;
  // The step does run, but a spectrum of the wrong length neither drives the bands nor lets them
  // decay, so they must compare equal exactly.
  m.advance(1.5 / 240, 0, std::vector<float>(31, 1.0f), TalkPhase::recording, 0);
  EXPECT_EQ(m.bands, before) << "a spectrum of 31 bands leaves the bands alone";
  m.advance(2.5 / 240, 0, std::vector<float>(33, 1.0f), TalkPhase::recording, 0);
  EXPECT_EQ(m.bands, before) << "and so does one of 33";

  // Outside recording every band falls towards 0.
  m.advance(3.5 / 240, 0, loud, TalkPhase::working, 2.5 / 240);
  // The loud spectrum is passed again and still does not hold the band up, because the phase is
  // now working.
  EXPECT_LT(m.bands[7], before[7]);
}

// The flag needs one band strictly above 0.01, and the last band alone is enough. Unlike the bands
// it accepts a spectrum of any length.
TEST(WaveMotion, LiveSpectrumNeedsABandAboveOneHundredth) {
  struct Case {
    std::vector<float> s;
    bool live;
  } cases[] = {
      {std::vector<float>(32, 0.005f), false},
      {std::vector<float>(32, 0.01f), false},
      {[] { std::vector<float> v(32, 0); v[31] = 0.0101f; return v; }(), true},
      {{0.5f}, true},  // any length counts for the flag
      {{}, false},
  };
  for (const auto& c : cases) {
    WaveMotion m = recording(0);
    // The first call has already seen 32 silent bands, so an empty spectrum finds the flag false
    // and leaves it so.
    m.advance(0.001, 0, c.s, TalkPhase::recording, 0);
    EXPECT_EQ(m.hasLiveSpectrum, c.live) << c.s.size();
  }
  WaveMotion m = recording(0);
  m.advance(0.001, 0, {0.5f}, TalkPhase::recording, 0);
  m.advance(0.002, 0, {}, TalkPhase::recording, 0);
  EXPECT_TRUE(m.hasLiveSpectrum) << "an empty spectrum leaves the flag as it was";
}

// One bad value must not spread. A time that is not finite drops the whole call, phase change
// included, whereas a bad level, band or since loses only its own effect.
TEST(WaveMotion, NonFiniteInputsAreIgnored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  WaveMotion m = recording(0, 0);
  m.advance(0.1, 0.5, silence, TalkPhase::recording, 0);
  const double smooth = m.smooth, at = *m.at;
  const int64_t ticks = m.sparkTick;

  m.advance(nan, 1, silence, TalkPhase::working, 0);
  EXPECT_EQ(m.phase, TalkPhase::recording) << "a NaN time changes nothing";
  EXPECT_EQ(*m.at, at);
  m.advance(std::numeric_limits<double>::infinity(), 1, silence, TalkPhase::working, 0);
  EXPECT_EQ(m.sparkTick, ticks);

  m.advance(0.2, nan, silence, TalkPhase::recording, 0);
  EXPECT_EQ(m.smooth, smooth) << "a NaN level leaves the followers";
  EXPECT_GT(m.sparkTick, ticks) << "the steps still run";

  std::vector<float> spectrum(32, 0.5f);
  spectrum[3] = std::numeric_limits<float>::quiet_NaN();
  m.advance(0.3, 0, spectrum, TalkPhase::recording, 0);
  // Only the NaN band is skipped; its neighbour follows the same spectrum as usual. A NaN let into
  // a follower would never leave it again.
  EXPECT_EQ(m.bands[3], 0);
  EXPECT_GT(m.bands[4], 0);

  WaveMotion s;
  s.advance(5, 0, silence, TalkPhase::recording, nan);
  EXPECT_EQ(s.start, 5) << "a NaN since counts as the frame's time";
}

TEST(WaveMotion, SparksAreBornFromLoudRecordingOnly) {
  // Loud recording: births happen, at most 15 a second, never more than 28 alive.
  WaveMotion m = recording(0, 1);
  size_t most = 0, births = 0, last = 0;
  for (int f = 1; f <= 240; ++f) {
    m.advance(f / 60.0, 1, silence, TalkPhase::recording, 0);
    // Counts only growth from frame to frame, so a birth in the same frame as a death is missed;
    // the number is a lower bound. The limit of 60 is 15 a second over the 4 s played.
    if (m.sparks.size() > last) births += m.sparks.size() - last;
    last = m.sparks.size();
    most = std::max(most, m.sparks.size());
  }
  EXPECT_GT(births, 5u);
  EXPECT_LE(births, 4 * 15u);
  EXPECT_LE(most, 28u);
  for (const auto& s : m.sparks) {
    EXPECT_GE(s.u, 0.1);
    EXPECT_LE(s.u, 0.9);
  }

  // Each row breaks one condition for a birth while the rest of the setup stays loud or ready: the
  // phase, the work value, or a smooth level that must be above 0.36.
  struct Case {
    const char* name;
    TalkPhase phase;
    double work, level;
  } quiet[] = {
      {"working", TalkPhase::working, 0, 1},
      {"work at 0.15 or more", TalkPhase::recording, 1, 1},  // 40 steps keep it above 0.15
      {"smooth at most 0.36", TalkPhase::recording, 0, 0.36},
  };
  for (const auto& c : quiet) {
    WaveMotion q = recording(0);
    q.advance(0.001, c.level, silence, c.phase, 0.0005);
    // Setting the followers directly skips their slow rise, so the whole window is played at the
    // level under test.
    q.smooth = q.slow = c.level;
    q.work = c.work;
    q.sparkTick = 7;  // spark steps start at once
    // Ten frames are 40 steps, and sparks move every eighth, so there are five chances for a birth
    // in each case.
    for (int f = 1; f <= 10; ++f) q.advance(0.001 + f / 60.0, c.level, silence, c.phase, 0.0005);
    EXPECT_TRUE(q.sparks.empty()) << c.name;
  }
  // The same loud start without work gives births.
  WaveMotion loud = recording(0);
  loud.advance(0.001, 1, silence, TalkPhase::recording, 0);
  loud.smooth = loud.slow = 1;
  loud.sparkTick = 7;
  for (int f = 1; f <= 10; ++f) loud.advance(0.001 + f / 60.0, 1, silence, TalkPhase::recording, 0);
  // The counterpart to the quiet cases: with the same timing and nothing in the way, sparks do
  // appear, so an empty list above is not down to too short a run.
  EXPECT_FALSE(loud.sparks.empty());
}

TEST(WaveMotion, TwentyEightSparksAtMost) {
  WaveMotion m = recording(0, 1);
  // A life of 1000 outlasts the test: 120 frames hold 60 spark steps, which take away only 1.9.
  // The 27 planted sparks therefore stay, and there is room for just one birth.
  for (int k = 0; k < 27; ++k) m.sparks.push_back({0.5, 50, 0, 60, 1000, {1, 2, 3}});
  for (int f = 1; f <= 120; ++f) m.advance(f / 60.0, 1, silence, TalkPhase::recording, 0);
  EXPECT_EQ(m.sparks.size(), 28u) << "one more is born, then none";
}

TEST(WaveMotion, ASparkLivesThirtyTwoSparkSteps) {
  WaveMotion m = recording(0);
  m.advance(0.0001, 0, silence, TalkPhase::working, 0);  // no births in working
  // Puts the counter on a multiple of eight, so that the first spark step is the eighth step from
  // here.
  m.sparkTick = 0;
  m.sparks = {{0.5, 100, 0.045, 0, 1, {}}};
  // Frames half a step apart run exactly one step each.
  double t = *m.at;
  const auto steps = [&](int n) {
    for (int k = 0; k < n; ++k) {
      // Half a step of time runs exactly one step, with slack on both sides, so rounding in t
      // cannot add or drop one.
      t += 0.5 / 240;
      m.advance(t, 0, silence, TalkPhase::working, 0);
      ASSERT_EQ(m.lastSteps, 1);
    }
  };
  steps(31 * 8);
  ASSERT_EQ(m.sparks.size(), 1u);
  // Each spark step takes 0.95/30, about 0.0317, from life. After 31 of them 0.0183 is left; the
  // 32nd takes it below 0 and the spark is removed.
  EXPECT_NEAR(m.sparks[0].life, 1 - 31 * 0.95 / 30, 1e-9);
  EXPECT_NEAR(m.sparks[0].life, 0.0183, 1e-4);
  EXPECT_NEAR(m.sparks[0].u, 0.5 + 31 * 0.045 / 30, 1e-9);
  EXPECT_NEAR(m.sparks[0].vh, -31 * 0.06, 1e-9);
  steps(7);
  EXPECT_EQ(m.sparks.size(), 1u) << "sparks move only every eighth step";
  steps(1);
  EXPECT_TRUE(m.sparks.empty());
}

// The fade in takes 0.18 s and is at half by 0.09. Working and pasted keep alpha at 1. In idle it
// holds for another 0.034 s and then fades over 0.306 s, so it is at half 0.153 s into the fade
// and at 0 by 0.34 s.
TEST(WaveMotion, AlphaFadesInAndOut) {
  WaveMotion m = recording(100);
  EXPECT_EQ(m.alpha(100), 0);
  EXPECT_NEAR(m.alpha(100.09), 0.5, 1e-12);
  EXPECT_EQ(m.alpha(100.18), 1);
  m.advance(101, 0, silence, TalkPhase::working, 101);
  m.advance(102, 0, silence, TalkPhase::pasted, 102);
  EXPECT_EQ(m.alpha(102), 1);
  m.advance(103, 0, silence, TalkPhase::idle, 103);
  EXPECT_EQ(m.alpha(103), 1);
  EXPECT_EQ(m.alpha(103.034), 1);
  EXPECT_NEAR(m.alpha(103 + 0.034 + 0.153), 0.5, 1e-9);
  EXPECT_EQ(m.alpha(103.34), 0);
  EXPECT_EQ(m.alpha(110), 0);
}

TEST(WaveMotion, BandStaysWithinItsLimits) {
  WaveMotion m;
  double top = 0;
  for (double u = 0; u <= 1; u += 0.01)
    for (double t = 0; t < 3; t += 0.07) top = std::max(top, m.band(u, t, 10));
  // Exact equality is meant: the limit itself must be reached somewhere on the grid and never
  // passed. Without a live spectrum it is 1.25, with one 1.3.
  EXPECT_EQ(top, 1.25);
  m.hasLiveSpectrum = true;
  m.bands.fill(5);
  top = 0;
  for (double u = 0; u <= 1; u += 0.01) top = std::max(top, m.band(u, 1, 10));
  EXPECT_EQ(top, 1.3);
  // Mirrored: the lowest band in the middle, the highest at both edges.
  m.bands.fill(0);
  m.bands[0] = 1;
  // The distance from the middle picks the band, so u = 0.5 reads band 0, and u = 0 and u = 1 both
  // read band 31. A full band contributes 0.88 here.
  EXPECT_NEAR(m.band(0.5, 0, 0), 0.88, 1e-12);
  EXPECT_NEAR(m.band(0, 0, 0), 0, 1e-12);
  m.bands[31] = 1;
  EXPECT_NEAR(m.band(0, 0, 0), 0.88, 1e-12);
  EXPECT_NEAR(m.band(1, 0, 0), 0.88, 1e-12);
}

// Input outside the ramp is held at its ends: negative values and NaN take the first colour, and
// everything from 0.999 up, infinity included, takes the same last one. The channels are fractions
// and not whole bytes, hence the comparison with a tolerance.
TEST(WaveMotion, SpectrumColorRamp) {
  struct Case {
    double x;
    murmelo::Rgb255 c;
  } cases[] = {
      {-1, {255, 118, 28}},
      {0, {255, 118, 28}},
      {std::numeric_limits<double>::quiet_NaN(), {255, 118, 28}},
      {0.5, {96, 89, 255}},
      {0.2, {255, 42, 118}},
      {0.999, {23.88, 231.91, 144.555}},
      {1, {23.88, 231.91, 144.555}},
      {7, {23.88, 231.91, 144.555}},
      {std::numeric_limits<double>::infinity(), {23.88, 231.91, 144.555}},
  };
  for (const auto& c : cases) {
    const auto got = spectrumColor(c.x);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.c[k], 1e-9) << c.x << " channel " << k;
  }
}
