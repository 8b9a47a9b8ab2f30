#pragma once

// Cutting long takes into pieces a model can take in one go.

#include <span>
#include <vector>

namespace speech {

struct AudioChunk {
  std::vector<float> samples;
  float start = 0;  // seconds from the take's start
};

// Cuts mono audio into chunks of about `chunkDuration` seconds. A take of at
// most that length is one chunk; a longer one is cut at the middle of the
// quietest `windowMs` window within `searchExpansion` seconds of every nominal
// cut, and no chunk but the last is shorter than one second. Every chunk
// shorter than `minChunkDuration` is padded with zeros at its end. Pure.
std::vector<AudioChunk> chunkAudio(std::span<const float> audio, int sampleRate, float chunkDuration,
                                   float minChunkDuration, float searchExpansion = 5.0f, float windowMs = 100.0f);

// The mean over channels of interleaved audio (frames × channels); the input
// itself for one channel.
std::vector<float> averageChannels(std::span<const float> interleaved, int channels);

}  // namespace speech
