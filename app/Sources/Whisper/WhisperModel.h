#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Speech/Chunk.h"
#include "Speech/SpeechModel.h"
#include "Tensor/Module.h"
#include "Whisper/WhisperConfig.h"
#include "Whisper/WhisperProducts.h"
#include "Whisper/WhisperTokenizer.h"

// The Whisper model on our tensor library: log-mel front end, convolutional
// stem and transformer encoder, transformer decoder with a key/value cache,
// the byte-level vocabulary, and greedy decoding over 30 s windows of a take.
// Names of layers and parameters are those of the converted checkpoint.
namespace whisper {

class WhisperLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A 1-D convolution over channels-last frames, weight [out, kernel, in],
// padding 1, run as one matrix product over gathered windows.
class WhisperConv : public tensor::Module {
 public:
  WhisperConv(int64_t in, int64_t out, int64_t kernel, int64_t stride);
  void prepare() override;
  // y [To, out] from x [T, in], through gelu() as the encoder takes it; returns To.
  // `padded` holds x's T frames between two frames of zeros (T + 2 frames).
  int64_t forward(const float* padded, int64_t T, float* y) const;
  int64_t outLength(int64_t T) const { return (T + 2 - kernel_) / stride_ + 1; }
  tensor::Parameter weight, bias;

 private:
  int64_t in_, out_, kernel_, stride_;
  tensor::QuantWeight matrix_;
  tensor::Tensor bias32_;
};

class WhisperAttention : public tensor::Module {
 public:
  explicit WhisperAttention(int64_t dims);
  tensor::Linear query, key, value, out;
};

class WhisperBlock : public tensor::Module {
 public:
  WhisperBlock(int64_t dims, bool cross);
  WhisperAttention attn;
  tensor::LayerNorm attnLn;
  std::unique_ptr<WhisperAttention> crossAttn;
  std::unique_ptr<tensor::LayerNorm> crossAttnLn;
  tensor::Linear mlp1, mlp2;
  tensor::LayerNorm mlpLn;
  // x += mlp2(gelu(mlp1(mlp_ln(x)))) over T rows.
  void mlpResidual(float* x, int64_t T) const;
};

class WhisperEncoder : public tensor::Module {
 public:
  explicit WhisperEncoder(const WhisperConfig& config);
  void prepare() override;
  // [n_audio_ctx, n_audio_state] from mel frames [3000, n_mels], through
  // the first `depth` blocks (all when negative).
  tensor::Tensor forward(const tensor::Tensor& mel, int64_t depth = -1) const;
  WhisperConv conv1, conv2;
  std::vector<std::unique_ptr<WhisperBlock>> blocks;
  tensor::LayerNorm lnPost;

 private:
  WhisperConfig config_;
  tensor::Tensor positions_;  // the sinusoid table
};

// What one window's decoding keeps between steps: keys and values of the
// tokens so far, and the cross-attention keys and values of the window.
struct WhisperKVCache {
  struct Layer {
    // [n_text_ctx, d]: the steps read only the rows they have written.
    std::vector<float, tensor::UnzeroedKeptAllocator<float>> selfK, selfV;
    FrameKeys cross;                  // n_audio_ctx frames
  };
  std::vector<Layer> layers;
  int64_t length = 0;  // tokens in the self-attention cache
  int64_t audio = 0;   // rows of the cross-attention keys
};

class WhisperDecoder : public tensor::Module {
 public:
  explicit WhisperDecoder(const WhisperConfig& config);
  void prepare() override;
  // A fresh cache holding the cross-attention keys and values of the encoder output.
  WhisperKVCache start(const tensor::Tensor& audio) const;
  // Appends the tokens at the cache's next positions; the logits of the last
  // one, and of the first one too into `firstLogits` when given.
  std::vector<float> forward(const std::vector<int32_t>& tokens, WhisperKVCache& cache, std::vector<float>* firstLogits = nullptr) const;
  // Appends one token; the logits after it into `logits`, of the first
  // scoreFirst() tokens only (all of them until it is set).
  void step(int32_t token, WhisperKVCache& cache, std::vector<float>& logits) const;
  // Limits step()'s logits to the tokens below `count` (after eval()).
  void scoreFirst(int64_t count);
  tensor::Embedding tokenEmbedding;
  tensor::Parameter positionalEmbedding;
  std::vector<std::unique_ptr<WhisperBlock>> blocks;
  tensor::LayerNorm ln;

 private:
  WhisperConfig config_;
  // The residual stream of `n` tokens appended at the cache's next positions, before the final norm.
  void layers(const int32_t* tokens, int64_t n, WhisperKVCache& cache, std::vector<float>& x) const;
  tensor::Tensor positions32_;
  tensor::QuantWeight scored_;  // the token table's first rows, or none
};

// What greedy decoding made of one window.
struct WindowDecoding {
  std::vector<int> tokens;  // end-of-text not included
  // The probability of <|nospeech|> among all the scores after the
  // start-of-transcript token, before anything is suppressed.
  double noSpeech = 0;
  // The mean log-probability of the chosen tokens under the scores as
  // suppressed, end-of-text included, over the tokens plus one. Worked out
  // only where the no-speech rule needs it: when noSpeech is above the threshold.
  std::optional<double> averageLogProb;
};

// A window whose <|nospeech|> is likelier than this says nothing, unless its
// words' mean log-probability is above the second figure.
constexpr double kNoSpeechThreshold = 0.6;
constexpr double kLogProbThreshold = -1.0;
bool saidNothing(const WindowDecoding& decoding);

class WhisperModel : public tensor::Module, public speech::SpeechModel {
 public:
  // Reads "config.json", the vocabulary (from the hub cache, fetched when
  // missing) and the weights; throws with a message for the user.
  static std::unique_ptr<WhisperModel> fromDirectory(const std::filesystem::path& directory, const VocabularySource& vocabulary);

  explicit WhisperModel(const WhisperConfig& config);

  speech::TranscriptionOutput generate(std::span<const float> audio, const speech::GenerationParameters& parameters) override;
  // Maps every page of the checkpoint in on all threads, runs the first
  // encoder block over the window of `audio` (which grows every buffer the
  // other blocks reuse) and decodes from it: a first take's one-time costs,
  // for a fraction of a whole window's run.
  void warmUp(std::span<const float> audio, const speech::GenerationParameters& parameters) override;
  int sampleRate() const override { return 16000; }

  // The pieces of a take that generate() runs as windows of at most 30 s.
  std::vector<speech::AudioChunk> windows(std::span<const float> audio, const speech::GenerationParameters& parameters) const;
  // The log-mel frames [3000, n_mels] of one window (zero-padded or cut to 30 s).
  tensor::Tensor logMel(std::span<const float> audio) const;
  // Greedy decoding of one window's encoder output; the first step's logits
  // (before any suppression) when asked.
  WindowDecoding decodeGreedy(const tensor::Tensor& audio, const speech::GenerationParameters& parameters,
                              std::vector<float>* firstLogits = nullptr) const;
  speech::TranscriptionOutput transcribeWindow(std::span<const float> audio, const speech::GenerationParameters& parameters) const;

  WhisperConfig config;
  WhisperEncoder encoder;
  WhisperDecoder decoder;
  std::unique_ptr<WhisperTokenizer> tokenizer;

 private:
  tensor::TensorMap weights_;  // keeps the mapped checkpoint alive
  std::vector<int> nonSpeech_;  // ordinary tokens never given, from the vocabulary at load
  tensor::Tensor filters_;     // [201, n_mels]
};

// Registers the Whisper loader with the speech engine's loader registry.
void registerWhisperLoader(VocabularySource vocabulary);

}  // namespace whisper
