#pragma once

#include <map>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Tensor/Quant.h"
#include "Tensor/Safetensors.h"

// Tiny Cohere model folders for the tests: "config.json", the hand-built
// SentencePiece model with "tokenizer_config.json", and "model.safetensors"
// written by our own writer, in the model's own names or in the checkpoint's
// scheme (pre_encode, transf_decoder, linear_q/k/v, query_net/..., channels-first
// kernels), float or quantised.
namespace testing_support::cohere {

struct TinyOptions {
  bool checkpointNames = false;                 // the checkpoint's naming scheme instead of the model's
  std::optional<tensor::QuantParams> quant;     // quantise every linear layer and the token embedding
  tensor::DType floatType = tensor::DType::F32;
  int encoderWidth = 32;                        // the decoder is 32 wide: another width adds a bridge
  int maxSequenceLength = 24;
  uint32_t seed = 1;
  std::optional<int> oneHotToken;               // output head zero, bias 10 on this token
  // Edits the weights (model names, or checkpoint names) before they are written.
  std::function<void(tensor::TensorMap&)> edit;
  // Entries written as given besides the weights, of any dtype.
  std::map<std::string, tensor::RawEntry> raw;
  // Edits the configuration document (JSON text in, JSON text out).
  std::function<std::string(const std::string&)> editConfig;
};

// The configuration document of the tiny model.
std::string tinyConfigJson(const TinyOptions& options);
// The weights in model names, before any renaming.
tensor::TensorMap tinyModelWeights(const TinyOptions& options);
// Writes the whole folder.
void writeTinyCohere(const std::filesystem::path& dir, const TinyOptions& options = {});

}  // namespace testing_support::cohere
