/*
 * Turns audio samples into text with an encoder and an autoregressive decoder, either as one
 * result or as a list of events. generate and stream both cut the audio with chunksOf; fewer than
 * two chunks go straight to generateSingleChunk, while more go through generateChunks, which runs
 * it for the chunks and joins the results. generateSingleChunk calls encodeAndPrefill for the
 * encoder output, the decoder cache and the first logits, then feeds back one token at a time,
 * handing the cache from step to step. The tokenizer must be set first, as fromDirectory does, or
 * encodeAndPrefill aborts the process.
 */
#include "Cohere/CohereTranscribe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "Cohere/CohereTranscribeAudio.h"
#include "Speech/Chunk.h"
#include "Speech/Chunked.h"
#include "Speech/Mel.h"
#include "Speech/Output.h"
#include "Tensor/ThreadPool.h"

namespace cohere {

using tensor::Tensor;

namespace {

std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// Reads the peak resident size that Linux reports in kB: strtod skips the blanks after the
// six-character label and stops before the unit, so "VmHWM: 2048 kB" gives 2097152. Without that
// line the result is 0.
double peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  return 0;
}

// The names given to addChild become the first part of the parameter names, so they must match the
// targets in the loader's alias table.
CohereTranscribeModel::CohereTranscribeModel(const CohereTranscribeConfig& c)
    : Module("CohereTranscribeModel"), config(c), encoder(c.encoder), decoder(c), lmHead(c.decoder().hiddenSize, c.vocabSize) {
  addChild("encoder", encoder);
  addChild("decoder", decoder);
  // With equal widths no bridge exists and bridgeProj stays null, which encodeAndPrefill tests.
  // The loader's bridgeOptional uses the same condition.
  if (c.encoder.dModel != c.decoder().hiddenSize) {
    bridgeProj = std::make_unique<tensor::Linear>(c.encoder.dModel, c.decoder().hiddenSize);
    addChild("bridge_proj", *bridgeProj);
  }
  addChild("lm_head", lmHead);
}

// A temperature of 0 makes sample take the likeliest token, so the default run is repeatable.
// maxTokens is an upper bound only; generateSingleChunk also subtracts the prompt's length from
// the position table.
speech::GenerationParameters CohereTranscribeModel::defaultParameters() const {
  speech::GenerationParameters p;
  p.maxTokens = config.decoder().maxSequenceLength;
  p.temperature = 0;
  p.topP = 1;
  p.topK = 0;
  p.verbose = false;
  p.language = "en";
  p.chunkDuration = 1200;
  p.minChunkDuration = 1;
  return p;
}

// Carries the caller's settings over to one chunk, with the token limit given separately and the
// remaining fields fixed. Of these, decoding a chunk here reads maxTokens, temperature, language
// and verbose.
speech::GenerationParameters CohereTranscribeModel::chunkedParameters(const speech::GenerationParameters& from, int maxTokens) {
  speech::GenerationParameters p;
  p.maxTokens = maxTokens;
  p.temperature = from.temperature;
  p.topP = from.topP;
  p.topK = from.topK;
  p.verbose = from.verbose;
  p.language = from.language;
  p.chunkDuration = from.chunkDuration;
  p.minChunkDuration = from.minChunkDuration;
  p.repetitionPenalty = 1;
  p.repetitionContextSize = 32;
  p.kvBits = std::nullopt;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.task = "transcribe";
  return p;
}

// Scores the whole vocabulary for one position. hidden is laid out as [1, positions, width], so
// row 9 at width 1024 starts at float 9216.
std::vector<float> CohereTranscribeModel::headLogits(const Tensor& hidden, int64_t row) const {
  std::vector<float> out(static_cast<size_t>(lmHead.outFeatures()));
  lmHead.forward(hidden.f32() + row * hidden.dim(2), 1, out.data());
  return out;
}

int CohereTranscribeModel::sample(const std::vector<float>& logits, float temperature) {
  if (logits.empty()) return 0;
  // Among equal maxima the lowest token id wins.
  if (temperature == 0.0f) return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  std::vector<double> p(logits.size());
  const float m = *std::max_element(logits.begin(), logits.end());
  // Subtracting the maximum makes the largest weight exactly 1, so exp cannot overflow; the
  // distribution does the normalizing. Logits 2 and 1 at temperature 0.5 give weights 1 and about
  // 0.135, hence chances of about 0.88 and 0.12.
  for (size_t i = 0; i < logits.size(); ++i) p[i] = std::exp(static_cast<double>((logits[i] - m) / temperature));
  // Each draw gets a new generator and advances seed_, so a result depends on how many draws the
  // model has made before.
  std::mt19937_64 gen(seed_++);
  std::discrete_distribution<int> d(p.begin(), p.end());
  return d(gen);
}

CoherePrefillContext CohereTranscribeModel::encodeAndPrefill(const std::vector<float>& audio, const speech::GenerationParameters& parameters) {
  CoherePrefillContext ctx;
  ctx.startTime = speech::now();
  if (!tokenizer) {
    std::fprintf(stderr, "CohereTranscribeTokenizer must be loaded before generation\n");
    std::abort();
  }
  const Tensor filters = speech::melFilters(config.sampleRate, 512, config.encoder.featIn, 0.0, config.sampleRate / 2.0);
  // The 512 must agree with the one the filters were built for, and the 160 with the one given to
  // validFrames below.
  const Tensor features = CohereTranscribeAudio::computeFeatures(audio, filters, 512, 400, 160);
  // The features' last frame is masked, as the makers' processor marks it,
  // and the decoder attends only to the frames the valid ones made (at least one).
  const auto valid = static_cast<int32_t>(std::min<int64_t>(CohereTranscribeAudio::validFrames(audio.size(), 160), features.dim(2)));
  auto [encoded, len] = encoder(features, valid);
  const int64_t D = encoded.dim(2), frames = std::clamp<int64_t>(len, 1, encoded.dim(1));
  // All three branches leave exactly the kept frames in adapterOut, so the decoder needs no mask
  // for the encoder's padding. Copying the first frames * D floats is enough because the batch
  // size is 1.
  if (bridgeProj) {
    Tensor bridged({1, frames, bridgeProj->outFeatures()});
    bridgeProj->forward(encoded.f32(), frames, bridged.f32());
    ctx.adapterOut = std::move(bridged);
  } else if (frames < encoded.dim(1)) {
    Tensor kept = Tensor::uninitialized({1, frames, D});
    std::copy(encoded.f32(), encoded.f32() + frames * D, kept.f32());
    ctx.adapterOut = std::move(kept);
  } else {
    ctx.adapterOut = std::move(encoded);
  }
  const std::string language = parameters.language.value_or("en");
  const std::vector<int> prompt = tokenizer->buildPromptTokens(language, true, false, contextWords);
  const int L = static_cast<int>(prompt.size());
  ctx.promptLength = L;
  std::vector<int32_t> ids(prompt.begin(), prompt.end()), positions(static_cast<size_t>(L));
  for (int i = 0; i < L; ++i) positions[static_cast<size_t>(i)] = i;
  // A prompt that does not fit the position table skips the decoder and leaves the logits empty;
  // generateSingleChunk then allows it zero steps.
  if (L > 0 && L <= config.decoder().maxSequenceLength) {
    const Tensor mask = causalMask(L);
    Tensor x = decoder.embedding(ids, positions);
    auto [hidden, cache] = decoder.core(x, ctx.adapterOut, &mask, nullptr, std::nullopt);
    // Only the last prompt position predicts the first new token, so the other rows are not
    // scored.
    ctx.logits = headLogits(hidden, L - 1);
    ctx.cache = std::move(cache);
  }
  if (parameters.verbose) {
    std::printf("Audio: %zu samples (%ss)\n", audio.size(), twoDecimals(static_cast<double>(audio.size()) / config.sampleRate).c_str());
    std::printf("Prompt: %d tokens\n", L);
  }
  return ctx;
}

speech::TranscriptionOutput CohereTranscribeModel::generateSingleChunk(const std::vector<float>& audio, const speech::GenerationParameters& parameters,
                                                                       const std::function<void(const std::vector<int>&)>& onToken) {
  CoherePrefillContext ctx = encodeAndPrefill(audio, parameters);
  const double decodeStart = speech::now();
  int eot = 0;
  if (tokenizer) {
    auto e = tokenizer->encode("<|endoftext|>");
    if (!e.empty()) eot = e.front();
  }
  const int L = ctx.promptLength;
  // A prompt longer than the position table leaves no room to decode.
  const int steps = std::min(std::max(config.decoder().maxSequenceLength - L, 0), parameters.maxTokens);
  std::vector<int> tokens;
  for (int pos = L; pos < L + steps; ++pos) {
    const int token = sample(ctx.logits, parameters.temperature);
    tokens.push_back(token);
    // Runs before the end test, so the callback also sees a list that ends with the end token.
    if (onToken) onToken(tokens);
    if (token == eot) break;
    // An id outside the vocabulary must not reach the embedding lookup.
    if (token < 0 || token >= config.vocabSize) break;
    Tensor x = decoder.embedding({static_cast<int32_t>(token)}, {static_cast<int32_t>(pos)});
    // A single new token has no later positions to hide, so no causal mask is passed. The cache is
    // moved in and must be put back from the result before the next step.
    auto [hidden, cache] = decoder.core(x, ctx.adapterOut, nullptr, nullptr, std::move(ctx.cache));
    ctx.cache = std::move(cache);
    ctx.logits = headLogits(hidden, 0);
  }
  // The end token is removed before decoding, so it is in neither the text nor the token count.
  if (!tokens.empty() && tokens.back() == eot) tokens.pop_back();
  speech::TranscriptionOutput out;
  out.text = tokenizer ? speech::trimmed(tokenizer->decode(tokens)) : "";
  const double end = speech::now();
  out.totalTime = end - ctx.startTime;
  const double decodeTime = end - decodeStart;
  out.language = parameters.language;
  out.promptTokens = L;
  out.generationTokens = static_cast<int>(tokens.size());
  out.totalTokens = out.promptTokens + out.generationTokens;
  // The prompt rate is taken over the whole run, encoding and decoding included, while the
  // generation rate counts only the time after the prefill.
  out.promptTps = out.totalTime > 0 ? L / out.totalTime : 0;
  out.generationTps = decodeTime > 0 ? static_cast<double>(tokens.size()) / decodeTime : 0;
  out.peakMemoryUsage = peakResidentBytes() / 1e9;
  return out;
}

std::vector<speech::AudioChunk> CohereTranscribeModel::chunksOf(std::span<const float> audio, const speech::GenerationParameters& parameters) const {
  return speech::chunkAudio(audio, config.sampleRate, parameters.chunkDuration, parameters.minChunkDuration, 5.0f, 100.0f);
}

speech::TranscriptionOutput CohereTranscribeModel::generateChunks(const std::vector<speech::AudioChunk>& chunks,
                                                                  const speech::GenerationParameters& parameters, bool announce,
                                                                  const std::function<void(const std::string&)>& onText) {
  speech::ChunkHooks hooks;
  if (announce && parameters.verbose)
    hooks.beforeChunk = [](const speech::AudioChunk& chunk) { std::printf("Processing chunk at %ss\n", twoDecimals(chunk.start).c_str()); };
  hooks.onText = onText;
  return speech::transcribeChunks(
      chunks, parameters,
      [&](const std::vector<float>& samples, const speech::GenerationParameters& one) {
        // Only the token limit comes from the per-chunk parameters; everything else is taken from
        // the caller's.
        return generateSingleChunk(samples, chunkedParameters(parameters, one.maxTokens));
      },
      hooks);
}

speech::TranscriptionOutput CohereTranscribeModel::generate(std::span<const float> audio, const speech::GenerationParameters& parameters) {
  // The calling thread shares the kernels' work with the pool's workers.
  tensor::flushDenormals();
  const auto chunks = chunksOf(audio, parameters);
  if (chunks.size() < 2) {
    // When chunking returns nothing, the audio is used whole.
    std::vector<float> one = chunks.empty() ? std::vector<float>(audio.begin(), audio.end()) : chunks.front().samples;
    return generateSingleChunk(one, parameters);
  }
  return generateChunks(chunks, parameters, true, nullptr);
}

std::vector<speech::StreamEvent> CohereTranscribeModel::stream(std::span<const float> audio, const speech::GenerationParameters& parameters) {
  // Every event is ready before the caller sees any: the whole run happens here.
  tensor::flushDenormals();
  const auto chunks = chunksOf(audio, parameters);
  std::vector<speech::StreamEvent> events;
  if (chunks.size() < 2) {
    std::vector<float> one = chunks.empty() ? std::vector<float>(audio.begin(), audio.end()) : chunks.front().samples;
    // What the token list's text gained since the last token, or all of it
    // when a token changed what came before.
    std::string previous;
    auto out = generateSingleChunk(one, parameters, [&](const std::vector<int>& tokens) {
      std::string text = tokenizer->decode(tokens);
      // The full list is decoded again for each token, and a token that leaves the text unchanged,
      // such as the end token may, makes no event.
      if (text == previous) return;
      // Going from "Hel" to "Hello" sends "lo", but going from "ab" to "ac" sends "ac" whole,
      // since "ab" is no longer a prefix.
      std::string piece = text.compare(0, previous.size(), previous) == 0 ? text.substr(previous.size()) : text;
      previous = std::move(text);
      if (!piece.empty()) events.push_back({std::move(piece), std::nullopt});
    });
    // The last event carries the complete output and no text; those before it carry text only.
    events.push_back({std::nullopt, std::move(out)});
    return events;
  }
  auto joined = generateChunks(chunks, parameters, false, [&](const std::string& text) {
    // Each chunk's text after the first event starts with a newline, so a caller can simply append
    // the pieces.
    events.push_back({events.empty() ? text : "\n" + text, std::nullopt});
  });
  events.push_back({std::nullopt, std::move(joined)});
  return events;
}

// Must be called before a model of this kind can be opened through the speech registry.
void registerCohereLoader() {
  speech::registerLoader(speech::kCohereKind, [](const std::filesystem::path& folder) -> std::unique_ptr<speech::SpeechModel> {
    return CohereTranscribeModel::fromDirectory(folder);
  });
}

}  // namespace cohere
