#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Tensor/Quant.h"
#include "Tensor/Safetensors.h"
#include "Whisper/WhisperTokenizer.h"

// The tiny Whisper checkpoint of the numpy reference (reference/, made by
// make_reference.py) as model folders for the tests: float16 weights in the
// converted naming, optionally quantised or edited, and its vocabulary placed
// in a hub cache in the hub's own layout.
namespace testing_support::whisper {

struct TinyOptions {
  std::optional<tensor::QuantParams> quant;  // pack every linear layer and the token table
  // Edits the weights before they are written.
  std::function<void(tensor::TensorMap&)> edit;
  // Edits the configuration document (JSON text in, JSON text out).
  std::function<std::string(const std::string&)> editConfig;
};

std::filesystem::path referenceDir();
// The reference's checkpoint tensors, as stored.
tensor::TensorMap referenceWeights();
// What the numpy reference computed: audio, mel, encoder_output, first_logits,
// tokens, non_speech (the suppressed ordinary tokens), no_speech (the
// probability of <|nospeech|> and the mean log-probability of the tokens).
tensor::TensorMap expected();
std::string expectedText();
// A text the reference stored beside its tensors: "text", "no_speech_cases" (JSON).
std::string expectedMetadata(const std::string& key);
std::string vocabularyJson();

// Writes config.json and weights.safetensors into `dir`.
void writeTinyWhisper(const std::filesystem::path& dir, const TinyOptions& options = {});

// A vocabulary source in `hubCache` under the real repository and revision, without a fetch.
::whisper::VocabularySource tinyVocabulary(const std::filesystem::path& hubCache);
// Puts the reference's tokenizer.json where `source` looks for it.
void placeVocabulary(const ::whisper::VocabularySource& source);

}  // namespace testing_support::whisper
