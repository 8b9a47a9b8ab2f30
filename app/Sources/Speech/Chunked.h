#pragma once

// A run over a long take cut into chunks (chunkAudio): each chunk run on its
// own with what is left of the token budget, and the chunks' texts joined one
// per line.

#include <functional>
#include <string>
#include <vector>

#include "Speech/Chunk.h"
#include "Speech/SpeechModel.h"

namespace speech {

// Runs one chunk; `parameters` carries the tokens left for it in maxTokens.
using ChunkRun = std::function<TranscriptionOutput(const std::vector<float>& samples, const GenerationParameters& parameters)>;

// What a caller may watch while chunks of two or more are run: `beforeChunk`
// sees each chunk just before it runs, `onText` each chunk's trimmed text that
// is not empty, in order.
struct ChunkHooks {
  std::function<void(const AudioChunk& chunk)> beforeChunk;
  std::function<void(const std::string& text)> onText;
};

// One chunk's output is the run's own; more are run one by one until the
// budget of parameters.maxTokens is spent. Texts are trimmed, empty ones
// dropped, the rest joined by "\n"; token counts and times add up.
TranscriptionOutput transcribeChunks(const std::vector<AudioChunk>& chunks, const GenerationParameters& parameters, const ChunkRun& run,
                                     const ChunkHooks& hooks = {});

}  // namespace speech
