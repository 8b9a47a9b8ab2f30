/*
 * Splits mono audio into consecutive chunks of roughly a wanted length, moving each cut to the
 * quietest spot near it so that a boundary is less likely to fall inside a sound. Durations become
 * sample counts first, then a loop searches around each nominal end and copies out the samples up
 * to the cut. The next chunk starts exactly there, so chunks neither overlap nor leave gaps. A
 * separate helper mixes interleaved channels down to mono.
 */
#include "Speech/Chunk.h"

#include <algorithm>
#include <cstdint>

namespace speech {
namespace {

// Rounds down; a negative or NaN product fails the comparison and gives 0.
int64_t samplesFor(float seconds, int sampleRate) {
  const float product = seconds * static_cast<float>(sampleRate);
  return product > 0 ? static_cast<int64_t>(product) : 0;
}

AudioChunk makeChunk(std::span<const float> audio, int64_t from, int64_t to, int64_t minSamples, int sampleRate) {
  AudioChunk chunk;
  chunk.samples.assign(audio.begin() + from, audio.begin() + to);
  // Short chunks are padded with silence at the end, so the start time stays true.
  if (static_cast<int64_t>(chunk.samples.size()) < minSamples) chunk.samples.resize(static_cast<size_t>(minSamples), 0.0f);
  chunk.start = static_cast<float>(from) / static_cast<float>(sampleRate);
  return chunk;
}

// The first window of least mean square in [lo, hi), as its offset from lo.
// The running sum is kept in double; a window holding only zero samples is
// exactly zero, so stretches of digital silence tie and the first one wins.
int64_t quietestWindow(std::span<const float> audio, int64_t lo, int64_t hi, int64_t window) {
  // The caller must ensure that the first window fits: lo + window <= hi.
  double sum = 0;
  int64_t nonzero = 0;
  for (int64_t j = lo; j < lo + window; ++j) {
    const float s = audio[static_cast<size_t>(j)];
    sum += static_cast<double>(s) * s;
    nonzero += s != 0.0f;
  }
  double best = nonzero ? sum : 0.0;
  int64_t bestK = 0;
  for (int64_t k = 1; lo + k + window <= hi; ++k) {
    const float leaving = audio[static_cast<size_t>(lo + k - 1)];
    const float entering = audio[static_cast<size_t>(lo + k + window - 1)];
    sum += static_cast<double>(entering) * entering - static_cast<double>(leaving) * leaving;
    nonzero += (entering != 0.0f) - (leaving != 0.0f);
    // Drops the rounding residue that adding and subtracting squares leaves behind, which would
    // otherwise break ties between silent windows.
    if (nonzero == 0) sum = 0;
    const double value = sum < 0 ? 0 : sum;
    if (value < best) {  // NaN never wins
      best = value;
      bestK = k;
    }
  }
  return bestK;
}

}  // namespace

std::vector<AudioChunk> chunkAudio(std::span<const float> audio, int sampleRate, float chunkDuration,
                                   float minChunkDuration, float searchExpansion, float windowMs) {
  std::vector<AudioChunk> chunks;
  if (sampleRate < 1) return chunks;
  const int64_t n = static_cast<int64_t>(audio.size());
  const int64_t minSamples = samplesFor(minChunkDuration, sampleRate);
  const float duration = static_cast<float>(n) / static_cast<float>(sampleRate);
  const int64_t chunkSamples = samplesFor(chunkDuration, sampleRate);
  // Empty audio also lands here and yields one chunk, not none.
  if (duration <= chunkDuration || chunkSamples < 1) {
    chunks.push_back(makeChunk(audio, 0, n, minChunkDuration > duration ? minSamples : 0, sampleRate));
    return chunks;
  }

  const int64_t searchSamples = samplesFor(searchExpansion, sampleRate);
  const float windowProduct = windowMs * static_cast<float>(sampleRate) / 1000.0f;
  const int64_t windowSamples = windowProduct > 0 ? static_cast<int64_t>(windowProduct) : 0;
  int64_t start = 0;
  for (;;) {
    const int64_t nominal = start + chunkSamples;
    if (nominal >= n) {
      chunks.push_back(makeChunk(audio, start, n, minSamples, sampleRate));
      break;
    }
    const int64_t lo = std::max(start, nominal - searchSamples);
    const int64_t hi = std::min(nominal + searchSamples, n);
    int64_t cut = nominal;
    // The cut is the window's middle. At 16000 Hz with 30 s chunks, a 5 s search and 100 ms
    // windows, the first search spans 400000 to 560000; offset 10000 cuts at 410800.
    if (hi - lo > windowSamples && windowSamples > 0) cut = lo + quietestWindow(audio, lo, hi, windowSamples) + windowSamples / 2;
    // Advancing by at least one second keeps the loop moving even when the quietest window lies at
    // the chunk's start.
    const int64_t end = std::max(cut, start + sampleRate);
    chunks.push_back(makeChunk(audio, start, std::min(end, n), minSamples, sampleRate));
    if (end >= n) break;
    start = end;
  }
  return chunks;
}

std::vector<float> averageChannels(std::span<const float> interleaved, int channels) {
  if (channels <= 1) return std::vector<float>(interleaved.begin(), interleaved.end());
  // An incomplete last frame is dropped: 7 values in 2 channels give 3 samples.
  const size_t frames = interleaved.size() / static_cast<size_t>(channels);
  std::vector<float> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

}  // namespace speech
