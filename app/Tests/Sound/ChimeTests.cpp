// Chime synthesis, the WAV form, the notch filter and the choice after a start chime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Cohere/Trim.h"
#include "Murmelo/Sound.h"

namespace {

using murmelo::Chime;

// Reads little-endian by starting at the highest byte. The unsigned char cast keeps bytes of 0x80
// and above from being sign-extended: D0 33 00 00 gives 0x33D0, which is 13264.
uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::vector<float> sine(double hz, double amplitude, size_t n, double rate = 16000) {
  std::vector<float> out(n);
  for (size_t j = 0; j < n; ++j) out[j] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * j / rate));
  return out;
}

double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(s / x.size());
}

TEST(Chime, NotesAndRawValues) {
  EXPECT_EQ(Chime(Chime::start).notes(), (std::vector<double>{1046.5, 1568}));
  EXPECT_EQ(Chime(Chime::stop).notes(), (std::vector<double>{1568, 1046.5}));
  EXPECT_STREQ(Chime(Chime::start).rawValue(), "start");
  EXPECT_STREQ(Chime(Chime::stop).rawValue(), "stop");
}

TEST(Chime, WavSizesAndHeader) {
  struct Case {
    Chime chime;
    double rate;
    uint32_t samples;
  };
  // A chime is a note, a gap and a note of 45, 60 and 45 ms, each rounded down to whole samples.
  // At 44100 Hz that is 1984 + 2646 + 1984 = 6614, because 1984.5 loses its half.
  const Case cases[] = {
      {Chime::start, 44100, 6614}, {Chime::stop, 44100, 6614}, {Chime::start, 16000, 720 + 960 + 720}};
  for (const auto& c : cases) {
    const std::string w = c.chime.wav(c.rate);
    ASSERT_EQ(w.size(), 44u + 2 * c.samples);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(w, 4), 36 + 2 * c.samples);
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(w, 16), 16u);
    EXPECT_EQ(u16(w, 20), 1);
    EXPECT_EQ(u16(w, 22), 1);
    EXPECT_EQ(u32(w, 24), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(u32(w, 28), static_cast<uint32_t>(2 * c.rate));
    EXPECT_EQ(u16(w, 32), 2);
    EXPECT_EQ(u16(w, 34), 16);
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(u32(w, 40), 2 * c.samples);
  }
  const std::string w = Chime(Chime::start).wav(44100);
  // The same sizes as plain numbers, independent of the formulas above: 6614 samples are 13228
  // bytes, and 36 more make 13264.
  EXPECT_EQ(u32(w, 4), 13264u);
  EXPECT_EQ(u32(w, 40), 13228u);
  // The PCM is the synthesis at peak 0.5, truncated toward zero.
  const auto s = Chime(Chime::start).samples(44100, 0.5f);
  // The indices take in the start of the first note, its last sample at 1983, and a point 17
  // samples into the second note, which begins at 1984 + 2646 = 4630.
  for (size_t i : {size_t(1), size_t(100), size_t(1983), size_t(4630 + 17)}) {
    int16_t v;
    // Copying the bytes avoids reading an int16_t through a char pointer. It takes the host to be
    // little-endian, like the file.
    std::memcpy(&v, w.data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, static_cast<int16_t>(std::max(s[i], -1.0f) * 32767.0f)) << i;
  }
}

TEST(Chime, SynthesisShape) {
  const auto start = Chime(Chime::start).samples(44100, 1.0f);
  const auto stop = Chime(Chime::stop).samples(44100, 1.0f);
  ASSERT_EQ(start.size(), 6614u);
  ASSERT_EQ(stop.size(), 6614u);
  const size_t L = 1984, G = 2646;
  EXPECT_EQ(start[0], 0.0f);
  EXPECT_EQ(start[L + G], 0.0f);
  // The gap must be exact zeros, so neither note may ring on into it.
  for (size_t i = L; i < L + G; ++i) ASSERT_EQ(start[i], 0.0f) << i;
  float peak = 0;
  for (float v : start) peak = std::max(peak, std::fabs(v));
  // The peak argument is a ceiling for the synthesis, not a level it reaches: at 1.0 the loudest
  // sample stays below 1.
  EXPECT_GT(peak, 0.3f);
  EXPECT_LT(peak, 1.0f);
  // The stop chime is the start chime's two note blocks swapped.
  for (size_t i = 0; i < L; ++i) {
    // Exact equality holds only if each note is synthesised from its own start, with no phase or
    // envelope carried over from what came before it.
    ASSERT_EQ(stop[i], start[L + G + i]);
    ASSERT_EQ(stop[L + G + i], start[i]);
  }
  // The peak scales the samples.
  const auto half = Chime(Chime::start).samples(44100, 0.5f);
  EXPECT_EQ(half[500], start[500] * 0.5f);
}

TEST(Chime, WithoutNotesTakesOutTheStartChimesTonesAndTheirOctaves) {
  // The second and fourth frequencies are twice the first and third.
  for (double hz : {1046.5, 2093.0, 1568.0, 3136.0}) {
    const auto tone = sine(hz, 0.5, 16000);
    const auto out = Chime::withoutNotes(tone, 16000);
    ASSERT_EQ(out.size(), tone.size());
    // The first half second is left out because a notch filter needs time to settle on a steady
    // tone. After that less than a hundredth of the level may remain.
    const auto tail = std::span<const float>(out).subspan(8000);
    EXPECT_LT(rms(tail) / rms(tone), 0.01) << hz << " Hz";
  }
  // Speech-range sound away from the notes passes.
  for (double hz : {300.0, 600.0, 5000.0}) {
    const auto tone = sine(hz, 0.5, 16000);
    const auto out = Chime::withoutNotes(tone, 16000);
    EXPECT_GT(rms(std::span<const float>(out).subspan(8000)) / rms(tone), 0.9) << hz << " Hz";
  }
  EXPECT_TRUE(Chime::withoutNotes({}, 16000).empty());
  const std::vector<float> silence(4000, 0.0f);
  // Silence has to come back exactly equal, so the filter may add no offset or noise of its own.
  EXPECT_EQ(Chime::withoutNotes(silence, 16000), silence);
}

TEST(Chime, UnheardKeepsAVoiceAndFiltersAChimeOnlyTake) {
  // A take holding only the start chime, recorded at 16 kHz.
  std::vector<float> chimeOnly(16000, 0.0f);
  // At 16 kHz the chime is 2400 samples long, so it fills 4000 to 6400 and leaves the rest of the
  // take silent.
  const auto chime = Chime(Chime::start).samples(16000, 0.5f);
  std::copy(chime.begin(), chime.end(), chimeOnly.begin() + 4000);
  // A take with a steady low voice-like tone well above its quiet for 0.6 s.
  std::vector<float> voice(16000, 0.0f);
  const auto hum = sine(300, 0.3, 9600);
  std::copy(hum.begin(), hum.end(), voice.begin() + 3200);
  // The later checks on this take mean something only if the detector hears a voice in it, so that
  // is settled first.
  ASSERT_TRUE(cohere::listen(voice, 16000).voice);

  // The three outcomes: without a start chime the take comes back untouched; with one and no
  // voice, the filtered take is returned; with one and a voice, the take is again untouched, so
  // that speech isn't filtered for nothing.
  EXPECT_EQ(Chime::unheard(chimeOnly, std::nullopt), chimeOnly);
  const auto filtered = Chime::unheard(chimeOnly, 4000);
  EXPECT_EQ(filtered, Chime::withoutNotes(chimeOnly, 16000));
  EXPECT_FALSE(cohere::listen(filtered, 16000).voice);
  EXPECT_EQ(Chime::unheard(voice, 0), voice);
  EXPECT_TRUE(Chime::unheard({}, 0).empty());
}

TEST(Chime, TestModeNotesChimesInsteadOfSounding) {
  // test() and played() give references to state shared by the whole process. The old flag is put
  // back at the end and the list is emptied before and after, so other tests see nothing of this
  // one.
  const bool was = Chime::test();
  Chime::test() = true;
  Chime::played().clear();
  Chime(Chime::start).play();
  Chime(Chime::stop).play();
  EXPECT_EQ(Chime::played(), (std::vector<Chime>{Chime::start, Chime::stop}));
  Chime::played().clear();
  Chime::test() = was;
}

}  // namespace
