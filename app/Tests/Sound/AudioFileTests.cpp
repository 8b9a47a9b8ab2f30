// Decoding audio files to 16 kHz mono: files made at run time with sox,
// espeak-ng, or by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "Support/Environment.h"
#include "Speech/AudioFile.h"
#include "Support/TempDir.h"

namespace {

using speech::AudioFileError;
using speech::loadAudio;
using testing::HasSubstr;

// 16-bit PCM WAV with interleaved channels.
std::string wavBytes(const std::vector<int16_t>& interleaved, uint16_t channels, uint32_t rate) {
  // The result is a 44-byte header followed by the samples, little-endian throughout whatever the
  // host's byte order. For 1600 stereo frames, 3200 samples give 6400 data bytes and a file of
  // 6444.
  std::string b = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  const auto bytes = static_cast<uint32_t>(2 * interleaved.size());
  // The RIFF size leaves out the 8 bytes of the tag and the size itself, so it is the other 36
  // header bytes plus the data.
  u32(36 + bytes);
  b += "WAVEfmt ";
  // The comma operator evaluates left to right, so the fields land in header order. Format 1 is
  // plain PCM; at 16000 Hz stereo the byte rate is 64000 and a frame takes 4 bytes.
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(static_cast<uint16_t>(channels * 2)), u16(16);
  b += "data";
  u32(bytes);
  // The cast keeps the two's complement bits, so -2 is written as FE FF.
  for (int16_t s : interleaved) u16(static_cast<uint16_t>(s));
  return b;
}

// ASSERT_EQ returns from the function it stands in, so this has to be void. A failed command marks
// the test as failed but the calling test goes on, and the joined stderr shows why in the message.
void sh(const std::string& command) {
  int status = -1;
  const std::string out = testing_support::run(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

// The upper end is clamped to the vector, so the default covers everything and an end that wrapped
// below zero does no harm. An empty or reversed range gives 0 instead of a division by zero.
double rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, x.size());
  double s = 0;
  for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(s / static_cast<double>(to - from)) : 0;
}

TEST(AudioFile, ChannelsAreAveragedNeverMixedAboveFullScale) {
  testing_support::TempDir dir;
  struct Case {
    int16_t left, right;
    float expected;
  };
  const Case cases[] = {
      {32767, 32767, 32767 / 32768.0f},   // both full scale: still within [-1, 1]
      {30000, -30000, 0.0f},              // opposite: they cancel
      {16384, 0, 0.25f},                  // one silent channel halves the other
      {-32768, -32768, -1.0f},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> pcm;
    // Each pass adds one left/right frame, and the file is already at 16 kHz, so exactly 1600 mono
    // samples must come back. For {16384, 0} the mean is 8192, which over 32768 is the expected
    // 0.25.
    for (int i = 0; i < 1600; ++i) pcm.insert(pcm.end(), {c.left, c.right});
    testing_support::writeText(dir / "two.wav", wavBytes(pcm, 2, 16000));
    const auto mono = loadAudio(dir / "two.wav");
    ASSERT_EQ(mono.size(), 1600u);
    EXPECT_NEAR(mono[800], c.expected, 1e-6) << c.left << " " << c.right;
    // The comparison above allows an error of 1e-6, which would let -1.0 overshoot slightly; this
    // bound has no such slack and covers every sample, not just the middle one.
    for (float v : mono) ASSERT_LE(std::fabs(v), 1.0f);
  }
}

TEST(AudioFile, ResamplesToTheAskedRate) {
  testing_support::TempDir dir;
  const auto file = [&](const char* name) { return (dir / name).string(); };
  // The three files differ in container, source rate and channel count, and none is at 16 kHz, so
  // each has to be resampled.
  sh("sox -n -r 44100 -c 1 -b 16 " + file("tone.wav") + " synth 2 sine 1000 vol 0.5");
  sh("sox -n -r 48000 -c 2 " + file("tone.flac") + " synth 1.5 sine 440 vol 0.5");
  sh("sox -n -r 22050 -c 1 " + file("tone.ogg") + " synth 1 sine 300 vol 0.5");
  struct Case {
    const char* name;
    double seconds;
  };
  for (const Case& c : {Case{"tone.wav", 2.0}, Case{"tone.flac", 1.5}, Case{"tone.ogg", 1.0}}) {
    const auto samples = loadAudio(dir / c.name);
    // The tolerance is 320 samples, a fiftieth of a second: tone.wav has to give between 31680 and
    // 32320. The loudness check below leaves out 0.1 s at each end, so that edge effects of the
    // codec or resampler don't count.
    EXPECT_NEAR(static_cast<double>(samples.size()), c.seconds * 16000, 16000 * 0.02) << c.name;
    // A sine of amplitude 0.5 has an RMS of 0.354.
    EXPECT_NEAR(rms(samples, 1600, samples.size() - 1600), 0.5 / std::sqrt(2.0), 0.01) << c.name;
  }
  const auto at8k = loadAudio(dir / "tone.wav", 8000);
  // Two seconds at 8000 Hz are also 16000 samples; at the default rate the same file gives about
  // 32000, so a rate that was ignored would show here.
  EXPECT_NEAR(static_cast<double>(at8k.size()), 16000, 200);
}

TEST(AudioFile, AnOggWhoseLastPacketMisreportsItsLengthStillDecodes) {
  // The Ogg demuxer now and then reads the last packet's length as a huge
  // number; which files it does that for depends on the encoder's choices,
  // so several are made.
  testing_support::TempDir dir;
  for (int i = 0; i < 30; ++i) {
    const std::string file = (dir / ("tone" + std::to_string(i) + ".ogg")).string();
    sh("sox -n -r 22050 -c 1 " + file + " synth 1 sine 300 vol 0.5");
    // The size must be within 320 samples of one second, so a decoder that dropped the end of the
    // file by more than that fails, as does one that threw.
    EXPECT_NEAR(static_cast<double>(loadAudio(file).size()), 16000, 16000 * 0.02) << i;
  }
}

TEST(AudioFile, DecodesSpeechFromEspeak) {
  testing_support::TempDir dir;
  sh("espeak-ng -w " + (dir / "said.wav").string() + " 'Hello, this is a test of the decoder.'");
  const auto samples = loadAudio(dir / "said.wav");
  // What espeak-ng says varies with its voice, so only loose bounds hold: more than one second of
  // audio, and a level that rules out silence.
  EXPECT_GT(samples.size(), 16000u);
  EXPECT_GT(rms(samples), 0.01);
}

TEST(AudioFile, BytesInMemoryDecodeLikeAFile) {
  std::vector<int16_t> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(10000 * std::sin(i * 0.05));
  // The same WAV layout goes in as a string, without a file. One channel at 16 kHz needs neither
  // mixing nor resampling, so the count is exact and a sample is simply its PCM value over 32768.
  const auto samples = speech::loadAudioBytes(wavBytes(pcm, 1, 16000));
  ASSERT_EQ(samples.size(), 8000u);
  EXPECT_FLOAT_EQ(samples[123], pcm[123] / 32768.0f);
}

TEST(AudioFile, APrefixStopsDecodingWhereTheTakeEnds) {
  testing_support::TempDir dir;
  // The two sines go to one channel each. At 44.1 kHz stereo this file needs both mixing and
  // resampling, while plain.wav below needs neither.
  sh("sox -n -r 44100 -c 2 " + (dir / "long.wav").string() + " synth 3 sine 500 sine 700 vol 0.5");
  // The file is mono, so the 2 stands for seconds: 32000 samples.
  std::vector<int16_t> pcm(16000 * 2);
  // A ramp makes neighbouring samples differ, so a prefix that is shifted by even one sample
  // doesn't match.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i % 3000);
  testing_support::writeText(dir / "plain.wav", wavBytes(pcm, 1, 16000));
  for (const char* name : {"long.wav", "plain.wav"}) {
    const auto whole = loadAudio(dir / name);
    // The lengths cover nothing at all, a single sample, cuts inside the take, its exact end, and
    // a request past the end, which must give the whole take without padding.
    for (size_t n : {size_t(0), size_t(1), size_t(4000), size_t(16000), whole.size(), whole.size() + 5000}) {
      const auto prefix = speech::loadAudioPrefix(dir / name, n);
      ASSERT_EQ(prefix.size(), std::min(n, whole.size())) << name << " " << n;
      // Stopping early must not change the samples just before the cut, so every one is compared
      // with the full decode, the last ones included.
      for (size_t i = 0; i < prefix.size(); ++i) ASSERT_NEAR(prefix[i], whole[i], 1e-6) << name << " " << n << " " << i;
    }
  }
  EXPECT_THROW(speech::loadAudioPrefix(dir / "missing.wav", 100), AudioFileError);
}

TEST(AudioFile, TheLengthIsCapped) {
  testing_support::TempDir dir;
  testing_support::writeText(dir / "long.wav", wavBytes(std::vector<int16_t>(16000 * 3, 100), 1, 16000));
  // The file holds 48000 samples, exactly 3 seconds: a take as long as the cap is still accepted,
  // and only a longer one is refused.
  EXPECT_EQ(loadAudio(dir / "long.wav", 16000, 3.0).size(), 48000u);
  try {
    loadAudio(dir / "long.wav", 16000, 2.0);
    FAIL() << "a file over the cap was decoded";
  } catch (const AudioFileError& e) {
    // The message is compared in full, so the cap has to be printed as "2" and not as "2.0".
    EXPECT_STREQ(e.what(), "the audio is longer than 2 seconds, the most that is decoded");
  }
  try {
    // The product is 2.0 * 0.5, a cap of 1 second, which the 3-second file exceeds.
    loadAudio(dir / "long.wav", 16000, 7200.0 / 3600 * 0.5);
    FAIL();
  } catch (const AudioFileError& e) {
    EXPECT_THAT(e.what(), HasSubstr("longer than 1 second"));
  }
}

TEST(AudioFile, BadInputGetsAClearError) {
  testing_support::TempDir dir;
  testing_support::writeText(dir / "good.wav", wavBytes(std::vector<int16_t>(1600, 1000), 1, 16000));
  testing_support::writeText(dir / "text.wav", "this is not audio at all, just some words in a file\n");
  testing_support::writeText(dir / "empty.wav", "");
  // Both playlists point at good.wav, which does decode. If the loader followed them it would
  // return samples and the test would fail, so they must be refused as input.
  testing_support::writeText(dir / "list.ffconcat", "ffconcat version 1.0\nfile 'good.wav'\nfile 'good.wav'\n");
  testing_support::writeText(dir / "list.m3u", "#EXTM3U\n#EXTINF:1,x\n" + (dir / "good.wav").string() + "\n");
  // Thirty bytes end in the middle of the byte rate field, before any data chunk.
  std::string truncated = wavBytes(std::vector<int16_t>(1600, 1000), 1, 16000).substr(0, 30);
  testing_support::writeText(dir / "cut.wav", truncated);
  struct Case {
    std::filesystem::path path;
    const char* says;
  };
  // An empty text is found in every message, so those cases only ask for an AudioFileError with
  // more than 10 characters. The web address has to be taken as a path on disk, which doesn't
  // exist, and not be opened over the network.
  const Case cases[] = {
      {dir / "missing.wav", "doesn't exist"},
      {dir.path(), "not a file"},
      {"http://127.0.0.1:9/a.wav", "doesn't exist"},
      {dir / "text.wav", "not audio"},
      {dir / "empty.wav", ""},
      {dir / "list.ffconcat", ""},
      {dir / "list.m3u", ""},
      {dir / "cut.wav", ""},
  };
  for (const auto& c : cases) {
    try {
      const auto samples = loadAudio(c.path);
      FAIL() << c.path << " decoded to " << samples.size() << " samples";
    } catch (const AudioFileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.path;
      EXPECT_GT(std::strlen(e.what()), 10u) << c.path;
    }
  }
  EXPECT_THROW(speech::loadAudioBytes("garbage bytes that are not audio"), AudioFileError);
  EXPECT_THROW(speech::loadAudioBytes(std::string()), AudioFileError);
}

TEST(AudioFile, DamagedFilesGiveSamplesOrAnErrorNeverACrash) {
  testing_support::TempDir dir;
  for (const char* name : {"a.flac", "a.ogg", "a.wav", "a.aiff"})
    sh("sox -n -r 22050 -c 2 " + (dir / name).string() + " synth 0.5 sine 440 vol 0.5");
  for (const char* name : {"a.flac", "a.ogg", "a.wav", "a.aiff"}) {
    const std::string good = testing_support::readText(dir / name);
    ASSERT_GT(good.size(), 200u);
    // The generator starts from the same seed for each file, so a failing round can be repeated
    // exactly.
    unsigned seed = 12345;
    for (int round = 0; round < 40; ++round) {
      std::string bad = good;
      if (round % 2 == 0) {
        // Even rounds keep round/40 of the file: nothing in round 0, half in round 20, 95 percent
        // in round 38.
        bad.resize(good.size() * static_cast<size_t>(round) / 40);  // cut short
      } else {
        for (int k = 0; k < 16; ++k) {  // flip bytes anywhere, the header too
          // Unsigned arithmetic wraps by definition, which the generator relies on. The position
          // comes from the bits above the lowest four and the new byte from the top eight.
          seed = seed * 1103515245u + 12345u;
          bad[(seed >> 4) % bad.size()] = static_cast<char>(seed >> 24);
        }
      }
      // Either outcome is fine, as damage may leave the file decodable. Samples that do come back
      // must be finite, and an exception of another type still fails the test.
      try {
        const auto samples = speech::loadAudioBytes(bad);
        for (float v : samples) ASSERT_TRUE(std::isfinite(v)) << name << " round " << round;
      } catch (const AudioFileError&) {
      }
    }
  }
}

}  // namespace
