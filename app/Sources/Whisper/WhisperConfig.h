#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Tensor/Quant.h"

// The reading of a Whisper model's "config.json": every size is required and
// checked for sense before anything is built from it.
namespace whisper {

// A configuration that cannot be read or makes no sense; the message names the key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WhisperConfig {
  int nMels = 0;
  int nAudioCtx = 0;
  int nAudioState = 0;
  int nAudioHead = 0;
  int nAudioLayer = 0;
  int nVocab = 0;
  int nTextCtx = 0;
  int nTextState = 0;
  int nTextHead = 0;
  int nTextLayer = 0;
  std::string modelType;
  // Linear layers and the token embedding stored packed (affine, 4 or 8 bits).
  std::optional<tensor::QuantParams> quantization;

  // Reads and checks the document; throws ConfigError naming the key.
  static WhisperConfig fromJson(std::string_view text);
  void check() const;
};

// Every 30 s window is this many samples at 16 kHz, and twice as many mel frames as audio positions.
inline constexpr int kWindowSamples = 480000;
inline constexpr int kWindowFrames = 3000;

}  // namespace whisper
