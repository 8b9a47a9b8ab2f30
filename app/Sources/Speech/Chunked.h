#pragma once

// A run over a long take cut into chunks (chunkAudio): each chunk run on its
// own with what is left of the token budget, and the chunks' texts joined one
// per line.

#include <functional>
#include <vector>

#include "Speech/Chunk.h"
#include "Speech/SpeechModel.h"

namespace speech {

// Runs one chunk; `parameters` carries the tokens left for it in maxTokens.
using ChunkRun = std::function<TranscriptionOutput(const std::vector<float>& samples, const GenerationParameters& parameters)>;

// One chunk's output is the run's own; more are run one by one until the
// budget of parameters.maxTokens is spent. Texts are trimmed, empty ones
// dropped, the rest joined by "\n"; token counts and times add up.
TranscriptionOutput transcribeChunks(const std::vector<AudioChunk>& chunks, const GenerationParameters& parameters, const ChunkRun& run);

}  // namespace speech
