#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Speech/Chunk.h"

using speech::AudioChunk;
using speech::chunkAudio;

namespace {

constexpr int kRate = 16000;

// Loud noise with no quiet window of its own.
std::vector<float> noise(size_t count, uint32_t seed = 1) {
  std::vector<float> out(count);
  for (auto& s : out) {
    seed = seed * 1664525u + 1013904223u;
    const float magnitude = 0.2f + 0.3f * static_cast<float>(seed >> 8) / 16777216.0f;
    s = (seed & 1) ? magnitude : -magnitude;
  }
  return out;
}

void silence(std::vector<float>& audio, size_t from, size_t count) {
  std::fill(audio.begin() + static_cast<long>(from), audio.begin() + static_cast<long>(from + count), 0.0f);
}

struct Expected {
  size_t from;  // where the chunk's samples start in the take
  size_t real;  // samples taken from the take
  size_t size;  // samples after padding
};

struct ChunkCase {
  std::string name;
  std::vector<float> audio;
  int rate;
  float chunk, minimum;
  std::vector<Expected> chunks;
};

}  // namespace

TEST(Chunking, CutsAtTheQuietestWindowNearEveryMark) {
  auto quietAt27 = noise(480001);
  silence(quietAt27, 432000, 1600);  // 27.0 s to 27.1 s
  auto quietAtTheEnd = noise(480001);
  silence(quietAtTheEnd, 478400, 1600);  // the last 100 ms before 30 s
  std::vector<float> allSilent(640000, 0.0f);  // 40 s: every window ties, the first wins

  const std::vector<ChunkCase> cases = {
      {"exactly 30 s is one chunk", noise(480000), kRate, 30, 1, {{0, 480000, 480000}}},
      {"30 s and one sample: cut in the quiet at 27.05 s", quietAt27, kRate, 30, 1,
       {{0, 432800, 432800}, {432800, 47201, 47201}}},
      {"a short rest is padded to one second", quietAtTheEnd, kRate, 30, 1,
       {{0, 479200, 479200}, {479200, 801, 16000}}},
      {"ties go to the first window", allSilent, kRate, 30, 1, {{0, 400800, 400800}, {400800, 239200, 239200}}},
      {"under one second is padded", noise(8000), kRate, 30, 1, {{0, 8000, 16000}}},
      {"empty is one second of zeros", {}, kRate, 30, 1, {{0, 0, 16000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunkAudio(c.audio, c.rate, c.chunk, c.minimum);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& want = c.chunks[i];
      EXPECT_FLOAT_EQ(chunks[i].start, static_cast<float>(want.from) / static_cast<float>(c.rate));
      ASSERT_EQ(chunks[i].samples.size(), want.size);
      EXPECT_TRUE(std::equal(chunks[i].samples.begin(), chunks[i].samples.begin() + static_cast<long>(want.real),
                             c.audio.begin() + static_cast<long>(want.from)));
      for (size_t j = want.real; j < want.size; ++j) ASSERT_EQ(chunks[i].samples[j], 0.0f);
    }
  }
}

// Every chunk's samples are the take's, in order, with nothing left out.
void expectCovers(const std::vector<AudioChunk>& chunks, const std::vector<float>& audio, int rate) {
  size_t from = 0;
  for (const auto& chunk : chunks) {
    EXPECT_FLOAT_EQ(chunk.start, static_cast<float>(from) / static_cast<float>(rate));
    const size_t real = std::min(chunk.samples.size(), audio.size() - from);
    EXPECT_TRUE(std::equal(chunk.samples.begin(), chunk.samples.begin() + static_cast<long>(real),
                           audio.begin() + static_cast<long>(from)));
    from += real;
  }
  EXPECT_EQ(from, audio.size());
}

TEST(Chunking, QuietOutsideTheSearchIsNotUsed) {
  auto audio = noise(480001);
  silence(audio, 320000, 1600);  // 20 s: more than 5 s before the mark
  const auto chunks = chunkAudio(audio, kRate, 30, 1);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_GE(chunks[0].samples.size(), 400000u + 800u);
  EXPECT_LE(chunks[0].samples.size(), 480001u - 800u);
  expectCovers(chunks, audio, kRate);
}

TEST(Chunking, NoChunkButTheLastIsUnderOneSecond) {
  // 100 samples a second, 2 s chunks and a 5 s search: the quietest window
  // sits at the very start, where a cut would leave an empty chunk.
  auto audio = noise(450);
  silence(audio, 0, 10);
  const auto chunks = chunkAudio(audio, 100, 2, 1);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].samples.size(), 100u);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_GE(chunks[i].samples.size(), 100u);
  expectCovers(chunks, audio, 100);
}

TEST(Chunking, LongTakesAreCoveredByChunksOf25To35Seconds) {
  const auto audio = noise(95 * kRate + 1234, 7);
  const auto chunks = chunkAudio(audio, kRate, 30, 1);
  ASSERT_GE(chunks.size(), 3u);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].samples.size(), 25u * kRate);
    EXPECT_LE(chunks[i].samples.size(), 35u * kRate);
  }
  expectCovers(chunks, audio, kRate);
}

TEST(Chunking, AveragesChannels) {
  const std::vector<float> stereo = {1.0f, 0.0f, 0.5f, 0.5f, -1.0f, 0.25f, 9.0f};  // a trailing half frame is dropped
  EXPECT_EQ(speech::averageChannels(stereo, 2), (std::vector<float>{0.5f, 0.5f, -0.375f}));
  EXPECT_EQ(speech::averageChannels(stereo, 1), stereo);
}
