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

class RelPositionalEncoding {
 public:
  RelPositionalEncoding(int dModel, int maxLen);
  // The embeddings of relative positions L-1 down to -(L-1): [1, 2L-1, D].
  tensor::Tensor operator()(int64_t L) const;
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
  // x [T, D], posEmb [2T-1, D]; mask[i*T+j] true where masked (null: none).
  void operator()(const float* x, int64_t T, const tensor::Tensor& posEmb, const std::vector<uint8_t>* mask, float* y) const;
  int nHead, dK, nFeat;
  float scale;
  tensor::Linear qkvProj, posProj, outProj;
  tensor::Parameter posBiasU, posBiasV;
  void prepare() override;

 private:
  tensor::Tensor u_, v_;
};

class ConformerLayer : public tensor::Module {
 public:
  ConformerLayer(int dModel, int dFF, int nHeads, int convKernelSize);
  void operator()(tensor::Tensor& x, const tensor::Tensor& posEmb, const std::vector<uint8_t>* mask, const std::vector<uint8_t>* padMask) const;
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
