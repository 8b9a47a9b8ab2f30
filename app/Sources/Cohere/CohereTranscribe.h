#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Cohere/CohereTranscribeConfig.h"
#include "Cohere/CohereTranscribeDecoder.h"
#include "Cohere/CohereTranscribeEncoder.h"
#include "Cohere/CohereTranscribeTokenizer.h"
#include "Speech/Chunk.h"
#include "Speech/SpeechModel.h"
#include "Tensor/Module.h"

// The Cohere Transcribe model as one object: front end, encoder, decoder,
// optional bridge projection, output head and tokenizer, with greedy
// generation over chunks of a take. Made only by the loader.
namespace cohere {

class CohereCheckpointLoadError : public std::runtime_error {
 public:
  explicit CohereCheckpointLoadError(const std::string& message) : std::runtime_error(message), message(message) {}
  std::string message;
};

struct CoherePrefillContext {
  tensor::Tensor adapterOut;  // [1, T', hiddenSize]
  int promptLength = 0;
  std::vector<float> logits;  // [vocabSize]
  std::optional<CohereTranscribeDecoderKVCache> cache;
  double startTime = 0;       // seconds, steady clock
};

class CohereTranscribeModel : public tensor::Module, public speech::SpeechModel {
 public:
  // Reads config, tokenizer and weights from a model folder; throws with a message for the user.
  static std::unique_ptr<CohereTranscribeModel> fromDirectory(const std::filesystem::path& directory);

  explicit CohereTranscribeModel(const CohereTranscribeConfig& config);

  speech::TranscriptionOutput generate(std::span<const float> audio, const speech::GenerationParameters& parameters) override;
  std::vector<speech::StreamEvent> stream(std::span<const float> audio, const speech::GenerationParameters& parameters) override;
  int sampleRate() const override { return 16000; }
  speech::GenerationParameters defaultParameters() const override;
  void setContextWords(const std::string& words) override { contextWords = words; }

  // `onToken`, when given, sees the token list after every sampled token (the end-of-text token included).
  speech::TranscriptionOutput generateSingleChunk(const std::vector<float>& audio, const speech::GenerationParameters& parameters,
                                                  const std::function<void(const std::vector<int>&)>& onToken = nullptr);
  CoherePrefillContext encodeAndPrefill(const std::vector<float>& audio, const speech::GenerationParameters& parameters);
  int sample(const std::vector<float>& logits, float temperature);
  static speech::GenerationParameters chunkedParameters(const speech::GenerationParameters& from, int maxTokens);

  CohereTranscribeConfig config;
  ConformerEncoder encoder;
  TransformerDecoderWrapper decoder;
  std::unique_ptr<tensor::Linear> bridgeProj;
  tensor::Linear lmHead;
  std::unique_ptr<CohereTranscribeTokenizer> tokenizer;
  std::string contextWords;

 private:
  std::vector<float> headLogits(const tensor::Tensor& hidden, int64_t row) const;
  // Chunks of two or more: each under what is left of the token budget, the
  // texts joined by line feeds. `onText` sees each chunk's trimmed text that is not empty.
  speech::TranscriptionOutput generateChunks(const std::vector<speech::AudioChunk>& chunks, const speech::GenerationParameters& parameters,
                                             bool announce, const std::function<void(const std::string&)>& onText);
  std::vector<speech::AudioChunk> chunksOf(std::span<const float> audio, const speech::GenerationParameters& parameters) const;
  tensor::TensorMap weights_;  // keeps the mapped checkpoint alive
  uint64_t seed_ = 0x5eed;
};

// Registers the Cohere loader with the speech engine's loader registry.
void registerCohereLoader();

// Name mapping of the checkpoint.
tensor::TensorMap normalizeCohereWeightKeys(const tensor::TensorMap& weights);
std::string cohereMapWeightKeyName(const std::string& name);
std::optional<std::tuple<std::string, char, std::string>> cohereQKVSpec(const std::string& name);

// Inventory check and its texts.
void cohereValidateWeightInventory(tensor::Module& model, const tensor::TensorMap& weights, const CohereTranscribeConfig& config);
std::optional<std::string> cohereCompanionBaseKey(const std::string& name);
std::string cohereInventoryContext(const std::string& name, const CohereTranscribeConfig& config);
std::string cohereQuantizationSummary(const CohereTranscribeConfig& config);
std::string cohereUpdateFailureReport(const std::filesystem::path& directory, const std::string& description, tensor::Module& model,
                                      const tensor::TensorMap& weights, const CohereTranscribeConfig& config);

// Peak resident memory of the process in bytes.
double peakResidentBytes();

}  // namespace cohere
