// Level and spectrum of captured chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Murmelo/Recorder.h"

namespace {

using murmelo::SpectrumAnalyzer;

std::vector<float> sine(double hz, double amplitude, size_t n, size_t from = 0) {
  std::vector<float> out(n);
  for (size_t j = 0; j < n; ++j)
    out[j] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(j + from) / 16000.0));
  return out;
}

TEST(Level, IsTheRmsTimesTwelveCappedAtOne) {
  struct Case {
    std::vector<float> chunk;
    float expected;
  };
  std::vector<float> alternating(200);
  // The mean of these samples is zero, so 0.24 (0.02 * 12) comes out only if they are squared
  // before averaging.
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 0.02f : -0.02f;
  const Case cases[] = {
      {std::vector<float>(341, 0.05f), 0.6f},
      {std::vector<float>(341, 0.1f), 1.0f},
      {std::vector<float>(10, -0.01f), 0.12f},
      {alternating, 0.24f},
      {std::vector<float>(5, 0.0f), 0.0f},
      {std::vector<float>(3, 2.0f), 1.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(murmelo::level(c.chunk), c.expected, 1e-6) << c.chunk.size();
}

TEST(SpectrumAnalyzer, BandRangesAndWindow) {
  SpectrumAnalyzer a;
  // Each pair is a range of FFT bins with its end left out. A bin is 16000 / 512 = 31.25 Hz wide.
  // Neighbours may overlap: bands 17 and 18 share bin 31.
  const auto& r = a.binRanges();
  using P = std::pair<int, int>;
  EXPECT_EQ(r[0], P(2, 4));
  EXPECT_EQ(r[1], P(3, 4));
  EXPECT_EQ(r[2], P(3, 5));
  EXPECT_EQ(r[3], P(4, 5));
  EXPECT_EQ(r[17], P(27, 32));
  EXPECT_EQ(r[18], P(31, 36));
  EXPECT_EQ(r[30], P(158, 182));
  EXPECT_EQ(r[31], P(181, 208));
  // Bin 0, the constant offset, belongs to no band, and the end may not pass 256, half the
  // transform, where the frequencies reach 8000 Hz.
  for (const auto& [lo, hi] : r) {
    EXPECT_GE(lo, 1);
    EXPECT_GT(hi, lo);
    EXPECT_LE(hi, 256);
  }
  // A window whose root mean square is 1.
  const auto& w = a.window();
  const double ms = std::inner_product(w.begin(), w.end(), w.begin(), 0.0) / w.size();
  EXPECT_NEAR(std::sqrt(ms), 1.0, 1e-3);
  EXPECT_EQ(w[0], 0.0f);
  // A Hann window has a mean square of 3/8, so scaling it to a root mean square of 1 lifts its
  // peak to sqrt(8/3), about 1.633.
  EXPECT_NEAR(w[256], 1.633f, 1e-4);
}

TEST(SpectrumAnalyzer, SilenceAndEmptyChunks) {
  SpectrumAnalyzer a;
  EXPECT_EQ(a.analyze({}), std::vector<float>(32, 0.0f));
  EXPECT_EQ(a.analyze(std::vector<float>(512, 0.0f)), std::vector<float>(32, 0.0f));
  // An empty chunk leaves the ring alone.
  auto tone = sine(1000, 1.0, 512);
  // Fills the ring with something other than zeros first; on a silent ring, an empty chunk that
  // wiped it would go unnoticed.
  a.analyze(tone);
  const auto ring = a.ring();
  EXPECT_EQ(a.analyze({}), std::vector<float>(32, 0.0f));
  EXPECT_EQ(a.ring(), ring);
}

TEST(SpectrumAnalyzer, A1000HzSineLightsBands17And18) {
  struct Case {
    double amplitude;
    float band17, band18, tolerance;
  };
  // 1000 Hz falls exactly on bin 32, and the window spreads it to bins 31 and 33. Band 18 (31 to
  // 35) holds all three, band 17 (27 to 31) just the weaker bin 31, hence 0.27 against 0.40. At
  // full amplitude both reach the cap.
  const Case cases[] = {{1.0, 1.0f, 1.0f, 1e-6f}, {0.01, 0.27f, 0.40f, 0.01f}};
  for (const auto& c : cases) {
    SpectrumAnalyzer a;
    const auto bands = a.analyze(sine(1000, c.amplitude, 512));
    ASSERT_EQ(bands.size(), 32u);
    EXPECT_NEAR(bands[17], c.band17, c.tolerance) << c.amplitude;
    EXPECT_NEAR(bands[18], c.band18, c.tolerance) << c.amplitude;
    for (int i = 0; i < 32; ++i) {
      if (i == 17 || i == 18) continue;
      // Exactly zero, not merely small: rounding residue in the other bins has to fall below the
      // floor of the scale.
      EXPECT_EQ(bands[static_cast<size_t>(i)], 0.0f) << "band " << i << " at amplitude " << c.amplitude;
    }
  }
}

TEST(SpectrumAnalyzer, TheRingKeepsTheLatest512Samples) {
  auto noise = [](size_t n, unsigned seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
      // A seeded generator with unsigned wrap-around, so the noise is the same on every run. The
      // values lie from -0.5 up to, but not including, 0.5.
      seed = seed * 1103515245u + 12345u;
      x = static_cast<float>((seed >> 8) % 2000) / 2000.0f - 0.5f;
    }
    return v;
  };
  // A long chunk: only its last 512 samples count.
  {
    const auto chunk = noise(1000, 7);
    SpectrumAnalyzer a, b;
    // 1000 - 488 = 512, so both rings end up with the same samples and the bands must match
    // exactly.
    EXPECT_EQ(a.analyze(chunk), b.analyze(std::span<const float>(chunk).subspan(488)));
  }
  // Two short chunks after a reset: the first sees zeros before it, the second both.
  {
    const auto one = noise(256, 1), two = noise(256, 2);
    SpectrumAnalyzer a;
    // Leaves old noise in the ring, so the zeros expected before the first chunk can come from
    // nothing but reset().
    a.analyze(noise(512, 3));
    a.reset();
    std::vector<float> padded(256, 0.0f);
    padded.insert(padded.end(), one.begin(), one.end());
    std::vector<float> both = one;
    both.insert(both.end(), two.begin(), two.end());
    SpectrumAnalyzer b, c;
    // These two calls depend on their order: after the first, the ring is 256 zeros and `one`;
    // after the second, the zeros are pushed out and it is `one` then `two`.
    EXPECT_EQ(a.analyze(one), b.analyze(padded));
    EXPECT_EQ(a.analyze(two), c.analyze(both));
  }
}

TEST(SpectrumAnalyzer, BandsStayWithinZeroAndOne) {
  SpectrumAnalyzer a;
  // Tones from the low end to just under the 8000 Hz limit, at four times full scale to press on
  // the upper cap. One analyzer serves them all, since each 700-sample chunk replaces the whole
  // ring.
  for (double hz : {85.0, 440.0, 3000.0, 6400.0, 7999.0}) {
    for (float v : a.analyze(sine(hz, 4.0, 700))) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
}

}  // namespace
