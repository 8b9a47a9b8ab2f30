#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Tensor/Quant.h"

// The reading of a Cohere Transcribe model's "config.json". Every size is
// required; the only fallbacks are the vocabulary size (from "head") and the
// quantisation (from "quantization_config"). After reading, the sizes are
// checked for sense so that nothing is ever built from a nonsensical file.
namespace cohere {

// A configuration that cannot be read or makes no sense; the message names the key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using QuantizationParameters = tensor::QuantParams;

// Per-layer quantisation: a default and rows that override it or leave a layer unquantised.
struct LayerQuantizationTable {
  QuantizationParameters defaultParameters;
  std::map<std::string, std::optional<QuantizationParameters>> rows;  // nullopt: leave unquantised
  // The parameters for a layer path, or nothing when it stays unquantised.
  std::optional<QuantizationParameters> lookup(const std::string& path) const;
};

struct CohereTranscribeAudioEncoderConfig {
  int dModel = 0;
  int ffExpansionFactor = 0;
  int nHeads = 0;
  int convKernelSize = 0;
  int nLayers = 0;
  int posEmbMaxLen = 0;
  int subsamplingConvChannels = 0;
  int subsamplingFactor = 0;
  int featIn = 0;
};

struct CohereTranscribeTextDecoderConfig {
  int hiddenSize = 0;
  int innerSize = 0;
  int numAttentionHeads = 0;
  int numLayers = 0;
  int maxSequenceLength = 0;
};

struct TransfDecoderWrapper {
  CohereTranscribeTextDecoderConfig configDict;
};

struct CohereTranscribeConfig {
  std::string modelType;
  int vocabSize = 0;
  int sampleRate = 0;
  int maxAudioClipS = 0;
  std::optional<QuantizationParameters> quantization;
  std::optional<LayerQuantizationTable> perLayerQuantization;
  CohereTranscribeAudioEncoderConfig encoder;
  TransfDecoderWrapper transfDecoder;

  const CohereTranscribeTextDecoderConfig& decoder() const { return transfDecoder.configDict; }

  // Reads and checks the document; throws ConfigError naming the key.
  static CohereTranscribeConfig fromJson(std::string_view text);
  // The checks for sense alone (fromJson runs them).
  void check() const;
};

}  // namespace cohere
