#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Cohere/CohereTranscribeConfig.h"
#include "Tensor/Module.h"

// The Cohere audio encoder: three stride-2 convolutions that take 10 ms
// frames to 80 ms ones, then conformer layers with relative-position
// self-attention. Batch one; an optional length masks padded frames.
namespace cohere {

class ConvSubsampling : public tensor::Module {
 public:
  explicit ConvSubsampling(const CohereTranscribeAudioEncoderConfig& config);
  // features [1, F, T] -> x [1, T', D] and the valid output frames.
  std::pair<tensor::Tensor, int32_t> operator()(const tensor::Tensor& features, int32_t length) const;
  int featIn, featOut, subsamplingFactor;
  tensor::Conv2d conv0, conv2, conv3, conv5, conv6;
  tensor::Linear out;
};

// What the attention reads of the relative positions for L frames: the
// embeddings of L-1 down to -(L-1), [1, 2L-1, D], and (with an even width)
// the same rows' sines and cosines apart for positions 0 to L-1, [L, D/2]
// each. Position -p has the sines of p negated and its cosines, so the
// position projection needs only these L rows, in two half-width products.
struct RelPositions {
  tensor::Tensor rows;
  tensor::Tensor sines, cosines;
};

class RelPositionalEncoding {
 public:
  RelPositionalEncoding(int dModel, int maxLen);
  // The embeddings of relative positions L-1 down to -(L-1): [1, 2L-1, D].
  tensor::Tensor operator()(int64_t L) const;
  // Those embeddings (a view of the cached table) with their sines and cosines apart (copies).
  RelPositions positions(int64_t L) const;
  int dModel, maxLen;
  // The cached table [1, rows, D]; undefined until the first call.
  const tensor::Tensor& table() const;
  int rebuilds() const { return rebuilds_; }

 private:
  // Shared with the views handed out, which outlive a rebuild.
  mutable std::shared_ptr<tensor::Tensor> pe_;
  mutable int rebuilds_ = 0;
};

class ConformerFeedForward : public tensor::Module {
 public:
  ConformerFeedForward(int dModel, int dFF);
  void operator()(const float* x, int64_t T, float* y) const;
  tensor::Linear linear1, linear2;
};

class ConformerConvolution : public tensor::Module {
 public:
  ConformerConvolution(int dModel, int kernelSize);
  // padMask[t] true where frame t is padding (null: none).
  void operator()(const float* x, int64_t T, const std::vector<uint8_t>* padMask, float* y) const;
  tensor::Conv1d pointwiseConv1, depthwiseConv;
  tensor::BatchNorm batchNorm;
  tensor::Conv1d pointwiseConv2;
  int dModel;
};

class RelPositionMultiHeadAttention : public tensor::Module {
 public:
  RelPositionMultiHeadAttention(int nHead, int nFeat);
  // x [T, D], pos.rows [2T-1, D]; mask[i*T+j] true where masked (null: none).
  // With pos's sines and cosines the position projection takes half the work.
  void operator()(const float* x, int64_t T, const RelPositions& pos, const std::vector<uint8_t>* mask, float* y) const;
  int nHead, dK, nFeat;
  float scale;
  tensor::Linear qkvProj, posProj, outProj;
  tensor::Parameter posBiasU, posBiasV;
  void prepare() override;
  // The position projection's rows [2T-1, D] into p.
  void projectPositions(const RelPositions& pos, int64_t T, float* p) const;

 private:
  tensor::Tensor u_, v_;
  // The position projection's even and odd columns, which take the sines and the cosines.
  std::optional<std::pair<tensor::QuantWeight, tensor::QuantWeight>> posHalves_;
  // The matrix they came from, held so that its storage (and address) stays its own.
  tensor::Tensor splitFrom_;
};

class ConformerLayer : public tensor::Module {
 public:
  ConformerLayer(int dModel, int dFF, int nHeads, int convKernelSize);
  void operator()(tensor::Tensor& x, const RelPositions& pos, const std::vector<uint8_t>* mask, const std::vector<uint8_t>* padMask) const;
  tensor::LayerNorm normFeedForward1;
  ConformerFeedForward feedForward1;
  tensor::LayerNorm normSelfAtt;
  RelPositionMultiHeadAttention selfAttn;
  tensor::LayerNorm normConv;
  ConformerConvolution conv;
  tensor::LayerNorm normFeedForward2;
  ConformerFeedForward feedForward2;
  tensor::LayerNorm normOut;
};

class ConformerEncoder : public tensor::Module {
 public:
  explicit ConformerEncoder(const CohereTranscribeAudioEncoderConfig& config);
  // features [1, F, T] -> hidden [1, T', D] and the valid output frames.
  // Throws tensor::Error for features of the wrong shape.
  std::pair<tensor::Tensor, int32_t> operator()(const tensor::Tensor& features, std::optional<int32_t> length = std::nullopt) const;
  int dModel, nLayers;
  ConvSubsampling subsampling;
  RelPositionalEncoding positionalEncoding;
  std::vector<std::unique_ptr<ConformerLayer>> layers;
};

}  // namespace cohere
