#include "Cohere/CohereTranscribeDecoder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "Tensor/Kernels.h"
#include "Tensor/ThreadPool.h"

namespace cohere {

using tensor::Error;
using tensor::Tensor;
namespace k = tensor::kernels;

namespace {
int64_t tokensOf(const Tensor& x, int64_t width, const char* what) {
  if (x.ndim() != 3 || x.dim(0) != 1 || x.dim(2) != width)
    throw Error(std::string(what) + " must have shape [1, T, " + std::to_string(width) + "], got " + tensor::shapeText(x.shape()));
  return x.dim(1);
}
}  // namespace

// ---------------------------------------------------------------- positions

FixedPositionalEncoding::FixedPositionalEncoding(int hidden, int maxLen)
    : hiddenSize(hidden), maxSequenceLength(maxLen), posEnc_({maxLen, hidden}) {
  const float c = -std::log(10000.0f) / static_cast<float>(hidden);
  const float root = static_cast<float>(std::sqrt(static_cast<double>(hidden)));
  float* t = posEnc_.f32();
  for (int e = 0; e < hidden; e += 2) {
    const float div = std::exp(static_cast<float>(e) * c);
    for (int p = 0; p < maxLen; ++p) {
      const float a = static_cast<float>(p) * div;
      t[static_cast<int64_t>(p) * hidden + e] = std::sin(a) / root;
      if (e + 1 < hidden) t[static_cast<int64_t>(p) * hidden + e + 1] = std::cos(a) / root;
    }
  }
}

Tensor FixedPositionalEncoding::operator()(const std::vector<int32_t>& positions) const {
  const int64_t T = static_cast<int64_t>(positions.size());
  Tensor out({1, T, hiddenSize});
  for (int64_t i = 0; i < T; ++i) {
    const int32_t p = positions[static_cast<size_t>(i)];
    if (p < 0 || p >= maxSequenceLength)
      throw Error("decoder position " + std::to_string(p) + " is outside 0.." + std::to_string(maxSequenceLength - 1));
    std::memcpy(out.f32() + i * hiddenSize, posEnc_.f32() + static_cast<int64_t>(p) * hiddenSize, sizeof(float) * static_cast<size_t>(hiddenSize));
  }
  return out;
}

// ---------------------------------------------------------------- attention

DecoderAttention::DecoderAttention(int hidden, int heads, int idx)
    : Module("DecoderAttention"), hiddenSize(hidden), numHeads(heads), headDim(hidden / std::max(heads, 1)), layerIdx(idx),
      scale(std::pow(static_cast<float>(hidden / std::max(heads, 1)), -0.5f)), qkvProj(hidden, 3 * hidden), outProj(hidden, hidden) {
  if (heads <= 0) throw Error("decoder attention needs at least one head");
  addChild("qkv_proj", qkvProj);
  addChild("out_proj", outProj);
}

std::pair<Tensor, CohereTranscribeDecoderLayerKVCache> DecoderAttention::operator()(
    const Tensor& x, const Tensor* contextStates, const Tensor* attentionMask,
    std::optional<CohereTranscribeDecoderLayerKVCache> cacheIn, bool isCrossAttention) const {
  const int64_t H = hiddenSize;
  const int64_t T = tokensOf(x, H, "decoder input");
  CohereTranscribeDecoderLayerKVCache cache = cacheIn ? std::move(*cacheIn) : CohereTranscribeDecoderLayerKVCache{};
  std::vector<float> q(static_cast<size_t>(T * H));
  const float* keys;
  const float* values;
  int64_t Tk;
  // Self-attention keys are rows of all heads side by side; cross-attention ones head by head.
  int64_t ld = H, headStride = headDim;
  std::vector<float> qkv;
  if (isCrossAttention) {
    qkvProj.forward(x.f32(), T, q.data(), 0, H);
    if (!(cache.isCrossUpdated && cache.crossKeys && cache.crossValues)) {
      const Tensor& ctx = contextStates ? *contextStates : x;
      const int64_t S = tokensOf(ctx, H, "encoder states");
      // Taken from the kept working memory, and the cache's own room left
      // unfilled for the heads' threads to write: a 15 s take's pairs are
      // 3 MB a layer, thousands of fresh pages a take to fault in one by one.
      tensor::Scratch kv(static_cast<size_t>(S * 2 * H));
      qkvProj.forward(ctx.f32(), S, kv.data(), H, 3 * H);
      // Head by head: every decoding step reads each head's keys and values
      // from memory, and a head's rows one after another stream far faster
      // than 512-byte pieces of rows a whole width apart.
      const int64_t N = numHeads, hd = headDim;
      Tensor ck = Tensor::uninitialized({N, S, hd}), cv = Tensor::uninitialized({N, S, hd});
      // A head a thread: a 30 s take's pair is 24 MB, too much to copy on one.
      tensor::ThreadPool::shared().parallelFor(N, 1, [&](int64_t h0, int64_t h1) {
        for (int64_t h = h0; h < h1; ++h)
          for (int64_t s = 0; s < S; ++s) {
            std::memcpy(ck.f32() + (h * S + s) * hd, kv.data() + s * 2 * H + h * hd, sizeof(float) * static_cast<size_t>(hd));
            std::memcpy(cv.f32() + (h * S + s) * hd, kv.data() + s * 2 * H + H + h * hd, sizeof(float) * static_cast<size_t>(hd));
          }
      });
      cache.crossKeys = std::move(ck);
      cache.crossValues = std::move(cv);
    }
    cache.isCrossUpdated = true;
    const auto& ck = *cache.crossKeys;
    if (ck.ndim() != 3 || ck.dim(0) != numHeads || ck.dim(2) != headDim || cache.crossValues->shape() != ck.shape())
      throw Error("cached cross-attention keys of shape " + tensor::shapeText(ck.shape()) + " do not fit " + std::to_string(numHeads) +
                  " heads of " + std::to_string(headDim));
    keys = cache.crossKeys->f32();
    values = cache.crossValues->f32();
    Tk = cache.crossKeys->dim(1);
    ld = headDim;
    headStride = Tk * headDim;
  } else {
    const Tensor& ctx = contextStates ? *contextStates : x;
    const int64_t S = tokensOf(ctx, H, "decoder context");
    qkv.resize(static_cast<size_t>(S * 3 * H));
    if (contextStates) {
      qkvProj.forward(x.f32(), T, q.data(), 0, H);
      std::vector<float> kv(static_cast<size_t>(S * 2 * H));
      qkvProj.forward(ctx.f32(), S, kv.data(), H, 3 * H);
      for (int64_t s = 0; s < S; ++s) {
        std::memcpy(qkv.data() + s * 3 * H + H, kv.data() + s * 2 * H, sizeof(float) * static_cast<size_t>(2 * H));
      }
    } else {
      qkvProj.forward(x.f32(), T, qkv.data());
      for (int64_t t = 0; t < T; ++t) std::memcpy(q.data() + t * H, qkv.data() + t * 3 * H, sizeof(float) * static_cast<size_t>(H));
    }
    const bool append = cache.selfKeys && cache.selfValues;
    if (!append) {
      cache.selfKeys.emplace();
      cache.selfValues.emplace();
    }
    auto& sk = *cache.selfKeys;
    auto& sv = *cache.selfValues;
    for (int64_t s = 0; s < S; ++s) {
      const float* row = qkv.data() + s * 3 * H;
      sk.insert(sk.end(), row + H, row + 2 * H);
      sv.insert(sv.end(), row + 2 * H, row + 3 * H);
    }
    keys = sk.data();
    values = sv.data();
    Tk = static_cast<int64_t>(sk.size()) / H;
  }
  const float* mask = nullptr;
  if (attentionMask) {
    if (attentionMask->size() != T * Tk)
      throw Error("attention mask of shape " + tensor::shapeText(attentionMask->shape()) + " does not fit " + std::to_string(T) + " queries and " + std::to_string(Tk) + " keys");
    mask = attentionMask->f32();
  }
  std::vector<float> attended(static_cast<size_t>(T * H));
  k::attention(q.data(), H, keys, ld, headStride, values, ld, headStride, T, Tk, numHeads, headDim, scale, mask, attended.data(), H);
  Tensor out({1, T, H});
  outProj.forward(attended.data(), T, out.f32());
  return {std::move(out), std::move(cache)};
}

// ---------------------------------------------------------------- feed-forward

namespace {
std::string normaliseActivation(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t at = name.find("swish"); at != std::string::npos; at = name.find("swish", at + 4)) name.replace(at, 5, "silu");
  return name;
}
}  // namespace

DecoderFeedForward::DecoderFeedForward(int hidden, int inner, const std::string& act)
    : Module("DecoderFeedForward"), hiddenAct(normaliseActivation(act)), denseIn(hidden, inner), denseOut(inner, hidden) {
  addChild("dense_in", denseIn);
  addChild("dense_out", denseOut);
}

Tensor DecoderFeedForward::operator()(const Tensor& x) const {
  const int64_t T = tokensOf(x, denseIn.inFeatures(), "feed-forward input");
  std::vector<float> mid(static_cast<size_t>(T * denseIn.outFeatures()));
  denseIn.forward(x.f32(), T, mid.data());
  const int64_t n = static_cast<int64_t>(mid.size());
  if (hiddenAct == "gelu") k::gelu(mid.data(), n);
  else if (hiddenAct == "silu") k::silu(mid.data(), n);
  else k::relu(mid.data(), n);
  Tensor out({1, T, denseOut.outFeatures()});
  denseOut.forward(mid.data(), T, out.f32());
  return out;
}

// ---------------------------------------------------------------- layers

TransformerDecoderLayer::TransformerDecoderLayer(int hidden, int inner, int heads, int idx, const std::string& act)
    : Module("TransformerDecoderLayer"), layerNorm1(hidden), firstSubLayer(hidden, heads, idx), layerNorm2(hidden),
      secondSubLayer(hidden, heads, idx), layerNorm3(hidden), thirdSubLayer(hidden, inner, act) {
  addChild("layer_norm_1", layerNorm1);
  addChild("first_sub_layer", firstSubLayer);
  addChild("layer_norm_2", layerNorm2);
  addChild("second_sub_layer", secondSubLayer);
  addChild("layer_norm_3", layerNorm3);
  addChild("third_sub_layer", thirdSubLayer);
}

TransformerDecoderEmbedding::TransformerDecoderEmbedding(int vocab, int hidden, int maxLen)
    : Module("TransformerDecoderEmbedding"), tokenEmbedding(vocab, hidden), layerNorm(hidden), positionEmbedding(hidden, maxLen) {
  addChild("token_embedding", tokenEmbedding);
  addChild("layer_norm", layerNorm);
}

Tensor TransformerDecoderEmbedding::operator()(const std::vector<int32_t>& ids, const std::vector<int32_t>& positions) const {
  if (ids.size() != positions.size()) throw Error("decoder ids and positions differ in length");
  const int64_t T = static_cast<int64_t>(ids.size()), H = tokenEmbedding.dims();
  Tensor x = positionEmbedding(positions);
  std::vector<float> tok(static_cast<size_t>(T * H));
  tokenEmbedding.forward(ids.data(), T, tok.data());
  k::add(x.f32(), tok.data(), T * H);
  layerNorm.forward(x.f32(), T, x.f32());
  return x;
}

TransformerDecoderCore::TransformerDecoderCore(const CohereTranscribeTextDecoderConfig& c)
    : Module("TransformerDecoderCore"), finalLayerNorm(c.hiddenSize) {
  for (int i = 0; i < c.numLayers; ++i) {
    layers.push_back(std::make_unique<TransformerDecoderLayer>(c.hiddenSize, c.innerSize, c.numAttentionHeads, i, "relu"));
    addChild("layers." + std::to_string(i), *layers.back());
  }
  addChild("final_layer_norm", finalLayerNorm);
}

std::pair<Tensor, CohereTranscribeDecoderKVCache> TransformerDecoderCore::operator()(
    const Tensor& xIn, const Tensor& encoderHiddenStates, const Tensor* selfAttentionMask, const Tensor* crossAttentionMask,
    std::optional<CohereTranscribeDecoderKVCache> cacheIn) const {
  CohereTranscribeDecoderKVCache cache;
  if (cacheIn) {
    cache = std::move(*cacheIn);
    if (cache.layers.size() != layers.size())
      throw Error("decoder cache has " + std::to_string(cache.layers.size()) + " layers, the decoder " + std::to_string(layers.size()));
  } else {
    cache.layers.resize(layers.size());
  }
  const int64_t H = finalLayerNorm.weight.shape[0];
  const int64_t T = tokensOf(xIn, H, "decoder input");
  Tensor x = xIn.clone();
  Tensor normed({1, T, H});
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = *layers[i];
    auto& c = cache.layers[i];
    layer.layerNorm1.forward(x.f32(), T, normed.f32());
    auto [a, c1] = layer.firstSubLayer(normed, nullptr, selfAttentionMask, std::move(c), false);
    k::add(x.f32(), a.f32(), T * H);
    layer.layerNorm2.forward(x.f32(), T, normed.f32());
    auto [b, c2] = layer.secondSubLayer(normed, &encoderHiddenStates, crossAttentionMask, std::move(c1), true);
    k::add(x.f32(), b.f32(), T * H);
    layer.layerNorm3.forward(x.f32(), T, normed.f32());
    Tensor f = layer.thirdSubLayer(normed);
    k::add(x.f32(), f.f32(), T * H);
    c = std::move(c2);
  }
  if (!cache.layers.empty() && cache.layers[0].selfKeys) cache.sequenceLength = static_cast<int64_t>(cache.layers[0].selfKeys->size()) / H;
  Tensor out({1, T, H});
  finalLayerNorm.forward(x.f32(), T, out.f32());
  return {std::move(out), std::move(cache)};
}

TransformerDecoderWrapper::TransformerDecoderWrapper(const CohereTranscribeConfig& c)
    : Module("TransformerDecoderWrapper"),
      embedding(c.vocabSize, c.decoder().hiddenSize, c.decoder().maxSequenceLength),
      core(c.decoder()) {
  addChild("embedding", embedding);
  addChild("core", core);
}

Tensor causalMask(int64_t L) {
  Tensor m({L, L});
  for (int64_t i = 0; i < L; ++i)
    for (int64_t j = 0; j < L; ++j) m.f32()[i * L + j] = j > i ? -1e9f : 0.0f;
  return m;
}

}  // namespace cohere
