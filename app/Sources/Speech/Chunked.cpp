/*
 * Feeds chunks to the run in order, carrying the unspent token budget from one output to the next
 * and folding the outputs into one. With no chunk or a single one, the run's output is returned
 * untouched and no hook is called.
 */
#include "Speech/Chunked.h"

#include <algorithm>

#include "Speech/Output.h"

namespace speech {

TranscriptionOutput transcribeChunks(const std::vector<AudioChunk>& chunks, const GenerationParameters& parameters, const ChunkRun& run,
                                     const ChunkHooks& hooks) {
  if (chunks.empty()) return run({}, parameters);
  if (chunks.size() == 1) return run(chunks.front().samples, parameters);
  int budget = parameters.maxTokens;
  TranscriptionOutput joined;
  for (const auto& chunk : chunks) {
    if (budget < 1) break;
    if (hooks.beforeChunk) hooks.beforeChunk(chunk);
    GenerationParameters p = parameters;
    p.maxTokens = budget;
    const TranscriptionOutput o = run(chunk.samples, p);
    // With maxTokens 100 and runs generating 60 and 40 tokens, the second run gets 40 and the loop
    // stops before a third, so later audio stays untranscribed.
    budget = std::max(budget - o.generationTokens, 0);
    const std::string t = trimmed(o.text);
    if (!t.empty()) {
      joined.text += (joined.text.empty() ? "" : "\n") + t;
      if (hooks.onText) hooks.onText(t);
    }
    joined.promptTokens += o.promptTokens;
    joined.generationTokens += o.generationTokens;
    joined.totalTokens += o.totalTokens;
    joined.totalTime += o.totalTime;
    joined.peakMemoryUsage = std::max(joined.peakMemoryUsage, o.peakMemoryUsage);
  }
  // Rates come from the summed counts and times, not from averaging the chunks' own rates; a total
  // time of zero leaves them 0.
  if (joined.totalTime > 0) {
    joined.promptTps = joined.promptTokens / joined.totalTime;
    joined.generationTps = joined.generationTokens / joined.totalTime;
  }
  joined.language = parameters.language;
  return joined;
}

}  // namespace speech
