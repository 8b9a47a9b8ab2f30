#pragma once

// A run over a long take: the take cut into chunks (chunkAudio), each chunk
// run on its own with what is left of the token budget, and the chunks'
// texts joined one per line.

#include <functional>
#include <span>
#include <vector>

#include "Speech/SpeechModel.h"

namespace speech {

// Runs one chunk; `parameters` carries the tokens left for it in maxTokens.
using ChunkRun = std::function<TranscriptionOutput(const std::vector<float>& samples, const GenerationParameters& parameters)>;

// A take of one chunk is run as it is; a longer one chunk by chunk until the
// budget of parameters.maxTokens is spent. Texts are trimmed, empty ones
// dropped, the rest joined by "\n"; token counts and times add up.
TranscriptionOutput transcribeInChunks(std::span<const float> audio, int sampleRate, const GenerationParameters& parameters,
                                       const ChunkRun& run);

}  // namespace speech
