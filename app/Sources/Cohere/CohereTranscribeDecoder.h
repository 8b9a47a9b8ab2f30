#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Cohere/CohereTranscribeConfig.h"
#include "Tensor/Module.h"

// The text side of the Cohere model: a pre-normalised transformer decoder with
// self-attention over the tokens so far, cross-attention over the encoder
// states and a feed-forward block per layer. Batch one; hidden states are
// [1, T, Hd] tensors. Self-attention keys and values are kept as [tokens, Hd]
// rows (heads side by side, the transposed form of [1, N, tokens, hd]), which
// a step appends to; the cross-attention ones, made once, as [N, S, hd].
namespace cohere {

struct CohereTranscribeDecoderLayerKVCache {
  std::optional<tensor::KeptFloats> selfKeys;    // [tokens, Hd]
  std::optional<tensor::KeptFloats> selfValues;
  std::optional<tensor::Tensor> crossKeys;       // [N, S, hd], head by head; shared, never copied
  std::optional<tensor::Tensor> crossValues;
  bool isCrossUpdated = false;
};

struct CohereTranscribeDecoderKVCache {
  std::vector<CohereTranscribeDecoderLayerKVCache> layers;
  int64_t sequenceLength = 0;
};

class FixedPositionalEncoding {
 public:
  FixedPositionalEncoding(int hiddenSize, int maxSequenceLength);
  // Rows for positions [1, T] -> [1, T, Hd]; throws tensor::Error for a position outside 0..M-1.
  tensor::Tensor operator()(const std::vector<int32_t>& positions) const;
  const tensor::Tensor& table() const { return posEnc_; }
  int hiddenSize, maxSequenceLength;

 private:
  tensor::Tensor posEnc_;
};

class DecoderAttention : public tensor::Module {
 public:
  DecoderAttention(int hiddenSize, int numHeads, int layerIdx);
  // x [1, T, Hd]; contextStates [1, S, Hd] or null (then x); attentionMask additive [T, keys] or null.
  std::pair<tensor::Tensor, CohereTranscribeDecoderLayerKVCache> operator()(
      const tensor::Tensor& x, const tensor::Tensor* contextStates, const tensor::Tensor* attentionMask,
      std::optional<CohereTranscribeDecoderLayerKVCache> cache, bool isCrossAttention) const;

  int hiddenSize, numHeads, headDim, layerIdx;
  float scale;
  tensor::Linear qkvProj, outProj;
};

class DecoderFeedForward : public tensor::Module {
 public:
  DecoderFeedForward(int hiddenSize, int innerSize, const std::string& hiddenAct);
  tensor::Tensor operator()(const tensor::Tensor& x) const;
  std::string hiddenAct;
  tensor::Linear denseIn, denseOut;
};

class TransformerDecoderLayer : public tensor::Module {
 public:
  TransformerDecoderLayer(int hiddenSize, int innerSize, int numHeads, int layerIdx, const std::string& hiddenAct);
  tensor::LayerNorm layerNorm1;
  DecoderAttention firstSubLayer;
  tensor::LayerNorm layerNorm2;
  DecoderAttention secondSubLayer;
  tensor::LayerNorm layerNorm3;
  DecoderFeedForward thirdSubLayer;
};

class TransformerDecoderEmbedding : public tensor::Module {
 public:
  TransformerDecoderEmbedding(int vocabSize, int hiddenSize, int maxSequenceLength);
  // ids and positions [1, T] -> [1, T, Hd]. Throws tensor::Error for an id or position out of range.
  tensor::Tensor operator()(const std::vector<int32_t>& ids, const std::vector<int32_t>& positions) const;
  tensor::Embedding tokenEmbedding;
  tensor::LayerNorm layerNorm;
  FixedPositionalEncoding positionEmbedding;
};

class TransformerDecoderCore : public tensor::Module {
 public:
  TransformerDecoderCore(const CohereTranscribeTextDecoderConfig& config);
  // Throws tensor::Error for a cache with the wrong number of layers.
  std::pair<tensor::Tensor, CohereTranscribeDecoderKVCache> operator()(
      const tensor::Tensor& x, const tensor::Tensor& encoderHiddenStates, const tensor::Tensor* selfAttentionMask,
      const tensor::Tensor* crossAttentionMask, std::optional<CohereTranscribeDecoderKVCache> cache) const;
  std::vector<std::unique_ptr<TransformerDecoderLayer>> layers;
  tensor::LayerNorm finalLayerNorm;
};

class TransformerDecoderWrapper : public tensor::Module {
 public:
  explicit TransformerDecoderWrapper(const CohereTranscribeConfig& config);
  TransformerDecoderEmbedding embedding;
  TransformerDecoderCore core;
};

// The additive causal mask [L, L]: 0 on and below the diagonal, -1e9 above.
tensor::Tensor causalMask(int64_t L);

}  // namespace cohere
