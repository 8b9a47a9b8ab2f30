#include "Cohere/CohereTranscribeEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Tensor/Kernels.h"
#include "Tensor/Safetensors.h"
#include "Tensor/ThreadPool.h"

namespace cohere {

using tensor::Error;
using tensor::Tensor;
namespace k = tensor::kernels;

// ---------------------------------------------------------------- subsampling

ConvSubsampling::ConvSubsampling(const CohereTranscribeAudioEncoderConfig& c)
    : Module("ConvSubsampling"), featIn(c.featIn), featOut(c.dModel), subsamplingFactor(c.subsamplingFactor),
      conv0(1, c.subsamplingConvChannels, 3, 3, 2, 2, 1, 1),
      conv2(c.subsamplingConvChannels, c.subsamplingConvChannels, 3, 3, 2, 2, 1, 1, c.subsamplingConvChannels),
      conv3(c.subsamplingConvChannels, c.subsamplingConvChannels, 1, 1, 1, 1, 0, 0),
      conv5(c.subsamplingConvChannels, c.subsamplingConvChannels, 3, 3, 2, 2, 1, 1, c.subsamplingConvChannels),
      conv6(c.subsamplingConvChannels, c.subsamplingConvChannels, 1, 1, 1, 1, 0, 0),
      out(static_cast<int64_t>(c.subsamplingConvChannels) * (c.featIn / std::max(c.subsamplingFactor, 1)), c.dModel) {
  addChild("conv0", conv0);
  addChild("conv2", conv2);
  addChild("conv3", conv3);
  addChild("conv5", conv5);
  addChild("conv6", conv6);
  addChild("out", out);
}

namespace {

// Zeroes the rows (time steps) at or past `length`, which may be fractional.
void maskRows(float* x, int64_t rows, int64_t rowSize, double length) {
  for (int64_t t = 0; t < rows; ++t)
    if (!(static_cast<double>(t) < length)) std::fill(x + t * rowSize, x + (t + 1) * rowSize, 0.0f);
}

double nextLength(double l) { return (l + 2.0 - 3.0) / 2.0 + 1.0; }

}  // namespace

std::pair<Tensor, int32_t> ConvSubsampling::operator()(const Tensor& features, int32_t length) const {
  const int64_t F = features.dim(1), T = features.dim(2);
  const int64_t C = conv0.out;
  // Working buffers, none zeroed: every use writes what it reads.
  tensor::Scratch input(static_cast<size_t>(T * F));
  float* x = input.data();
  const float* f = features.f32();
  for (int64_t m = 0; m < F; ++m)
    for (int64_t t = 0; t < T; ++t) x[t * F + m] = f[m * T + t];
  double len = length;
  maskRows(x, T, F, len);
  // The first convolution's output is the largest buffer of the whole model
  // (a 30 s take gives 1500 x 64 x 256 values, about 100 MB): it is made a
  // band of rows at a time and taken straight into the first depthwise
  // convolution, so only the quarter-size result stays.
  int64_t H = k::convOutSize(T, 3, 2, 1), W = k::convOutSize(F, 3, 2, 1);
  len = nextLength(len);
  int64_t H2 = k::convOutSize(H, 3, 2, 1), W2 = k::convOutSize(W, 3, 2, 1);
  // Every output row of the depthwise convolution comes from one band.
  tensor::Scratch first(static_cast<size_t>(H2 * W2 * C));
  float* z = first.data();
  {
    constexpr int64_t kBand = 32;
    tensor::Scratch band(static_cast<size_t>(std::min(H, 2 * kBand + 1) * W * C));
    for (int64_t o0 = 0; o0 < H2; o0 += kBand) {
      const int64_t o1 = std::min(H2, o0 + kBand);
      const int64_t a = std::max<int64_t>(0, 2 * o0 - 1), b = std::min(H, 2 * o1);
      const int64_t rows = b - a;
      float* bd = band.data();
      conv0.forwardRows(x, 0, T, T, F, a, b, bd);
      k::relu(bd, rows * W * C);
      for (int64_t t = a; t < b; ++t)
        if (!(static_cast<double>(t) < len)) std::fill(bd + (t - a) * W * C, bd + (t - a + 1) * W * C, 0.0f);
      conv2.forwardRows(bd, a, rows, H, W, o0, o1, z + o0 * W2 * C);
    }
  }
  tensor::Scratch second(static_cast<size_t>(H2 * W2 * C));
  float* y = second.data();
  conv3.forward(z, H2, W2, y);
  k::relu(y, H2 * W2 * C);
  H = H2;
  W = W2;
  {
    len = nextLength(len);
    maskRows(y, H, W * C, len);
    H2 = k::convOutSize(H, 3, 2, 1);
    W2 = k::convOutSize(W, 3, 2, 1);
    // Both convolutions write every output they have.
    conv5.forward(y, H, W, z);
    conv6.forward(z, H2, W2, y);
    k::relu(y, H2 * W2 * C);
    H = H2;
    W = W2;
  }
  const int32_t outLen = static_cast<int32_t>(nextLength(len));
  maskRows(y, H, W * C, outLen);
  if (C * W != out.inFeatures())
    throw Error("subsampling gives " + std::to_string(C) + " x " + std::to_string(W) + " features per frame, the output layer takes " +
                std::to_string(out.inFeatures()));
  // [T', F', C] -> [T', C, F'], channel-major.
  tensor::Scratch flatRoom(static_cast<size_t>(H * W * C));
  float* flat = flatRoom.data();
  for (int64_t t = 0; t < H; ++t)
    for (int64_t w = 0; w < W; ++w)
      for (int64_t c = 0; c < C; ++c) flat[t * C * W + c * W + w] = y[(t * W + w) * C + c];
  Tensor result({1, H, featOut});
  out.forward(flat, H, result.f32());
  return {std::move(result), outLen};
}

// ---------------------------------------------------------------- positions

namespace {
// `count` rows of D values, `step` floats apart (negative: going up), into their even and odd columns, D/2 each.
void evenAndOddOf(const float* first, int64_t step, int64_t count, int64_t D, float* even, float* odd) {
  const int64_t half = D / 2;
  for (int64_t r = 0; r < count; ++r) {
    const float* row = first + r * step;
    for (int64_t e = 0; e < half; ++e) even[r * half + e] = row[2 * e], odd[r * half + e] = row[2 * e + 1];
  }
}
}  // namespace

RelPositionalEncoding::RelPositionalEncoding(int d, int m) : dModel(d), maxLen(m) {}

const Tensor& RelPositionalEncoding::table() const {
  static const Tensor none;
  return pe_ ? *pe_ : none;
}

Tensor RelPositionalEncoding::operator()(int64_t L) const {
  if (L <= 0) return Tensor({1, 0, dModel});
  if (!pe_ || pe_->dim(1) < 2 * L - 1) {
    const int64_t n = std::max<int64_t>(L, maxLen);
    const int64_t rows = 2 * n - 1;
    auto pe = std::make_shared<Tensor>(tensor::Shape{1, rows, dModel});
    const float c = -std::log(10000.0f) / static_cast<float>(dModel);
    float* t = pe->f32();
    for (int e = 0; e < dModel; e += 2) {
      const float div = std::exp(static_cast<float>(e) * c);
      // Row n-1-p is position p, row n-1+p position -p: the sines of -p are
      // those of p negated and its cosines the same, exactly, as the
      // position projection's two halves take them.
      for (int64_t p = 0; p < n; ++p) {
        const float s = std::sin(static_cast<float>(p) * div);
        t[(n - 1 - p) * dModel + e] = s;
        t[(n - 1 + p) * dModel + e] = -s;
        if (e + 1 < dModel) t[(n - 1 - p) * dModel + e + 1] = t[(n - 1 + p) * dModel + e + 1] = std::cos(static_cast<float>(p) * div);
      }
    }
    pe_ = std::move(pe);
    ++rebuilds_;
  }
  // A view of the table's middle rows, not a copy: a 30 s take's rows are
  // 4 MB, a thousand fresh pages faulted in on the encoding thread every take.
  const int64_t center = pe_->dim(1) / 2;
  const int64_t first = center + 1 - L;
  const float* rows = pe_->f32() + first * dModel;
  return Tensor::view({1, 2 * L - 1, dModel}, tensor::DType::F32, rows, std::shared_ptr<const void>(pe_, rows));
}

RelPositions RelPositionalEncoding::positions(int64_t L) const {
  RelPositions out{(*this)(L), {}, {}};
  if (L <= 0 || dModel % 2 != 0) return out;
  // The halves are the take's own (half the rows' size): kept beside the
  // table for all its positions they would cost half as much memory again.
  out.sines = Tensor::uninitialized({L, dModel / 2});
  out.cosines = Tensor::uninitialized({L, dModel / 2});
  // Position 0's row; p's lies p rows above it.
  const float* zero = std::as_const(out.rows).f32() + (L - 1) * dModel;
  evenAndOddOf(zero, -dModel, L, dModel, out.sines.f32(), out.cosines.f32());
  return out;
}

// ---------------------------------------------------------------- feed-forward and convolution

ConformerFeedForward::ConformerFeedForward(int d, int dFF) : Module("ConformerFeedForward"), linear1(d, dFF), linear2(dFF, d) {
  addChild("linear1", linear1);
  addChild("linear2", linear2);
}

void ConformerFeedForward::operator()(const float* x, int64_t T, float* y) const {
  tensor::Scratch mid(static_cast<size_t>(T * linear1.outFeatures()));
  linear1.forwardThenSilu(x, T, mid.data());
  linear2.forward(mid.data(), T, y);
}

ConformerConvolution::ConformerConvolution(int d, int kernelSize)
    : Module("ConformerConvolution"), pointwiseConv1(d, 2 * d, 1), depthwiseConv(d, d, kernelSize, 1, (kernelSize - 1) / 2, d),
      batchNorm(d), pointwiseConv2(d, d, 1), dModel(d) {
  addChild("pointwise_conv1", pointwiseConv1);
  addChild("depthwise_conv", depthwiseConv);
  addChild("batch_norm", batchNorm);
  addChild("pointwise_conv2", pointwiseConv2);
}

void ConformerConvolution::operator()(const float* x, int64_t T, const std::vector<uint8_t>* padMask, float* y) const {
  const int64_t D = dModel;
  tensor::Scratch wide(static_cast<size_t>(T * 2 * D));
  pointwiseConv1.forward(x, T, wide.data());
  tensor::Scratch gated(static_cast<size_t>(T * D));
  k::glu(wide.data(), T, D, gated.data());
  if (padMask)
    for (int64_t t = 0; t < T; ++t)
      if ((*padMask)[static_cast<size_t>(t)]) std::fill(gated.data() + t * D, gated.data() + (t + 1) * D, 0.0f);
  tensor::Scratch dw(static_cast<size_t>(T * D));
  depthwiseConv.forward(gated.data(), T, dw.data());
  batchNorm.forward(dw.data(), T);
  k::silu(dw.data(), static_cast<int64_t>(dw.size()));
  pointwiseConv2.forward(dw.data(), T, y);
}

// ---------------------------------------------------------------- attention

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(int heads, int feat)
    : Module("RelPositionMultiHeadAttention"), nHead(heads), dK(feat / std::max(heads, 1)), nFeat(feat),
      scale(std::pow(static_cast<float>(feat / std::max(heads, 1)), -0.5f)), qkvProj(feat, 3 * feat), posProj(feat, feat, false),
      outProj(feat, feat) {
  if (heads <= 0) throw Error("encoder attention needs at least one head");
  addChild("qkv_proj", qkvProj);
  addChild("pos_proj", posProj);
  addChild("out_proj", outProj);
  posBiasU.shape = {heads, dK};
  posBiasV.shape = {heads, dK};
  addParam("pos_bias_u", posBiasU);
  addParam("pos_bias_v", posBiasV);
}

void RelPositionMultiHeadAttention::prepare() {
  u_ = tensor::floatValue(posBiasU);
  v_ = tensor::floatValue(posBiasV);
  // The halves are copies: the checkpoint's pages of the whole matrix go back
  // to the system, and are not read again (not even by another prepare).
  if (posHalves_ && posProj.weight.value.raw() == splitFrom_.raw()) return;
  tensor::QuantWeight whole;
  prepareMatrix(whole, posProj.quantization(), posProj.weight, posProj.scales, posProj.biases, "position weight");
  posHalves_ = tensor::evenAndOddColumns(whole);
  splitFrom_ = posHalves_ ? whole.weight : Tensor();
  if (posHalves_) tensor::releaseMappedPages(whole.weight);
}

void RelPositionMultiHeadAttention::projectPositions(const RelPositions& pos, int64_t T, float* p) const {
  const int64_t D = nFeat, P = 2 * T - 1, half = D / 2;
  if (!posHalves_) {
    posProj.forward(pos.rows.f32(), P, p);
    return;
  }
  // The whole matrix is not read again once it is split: without the sines
  // and cosines apart, every row goes through both halves.
  const bool mirrored = pos.sines.defined() && pos.sines.dim(0) >= T && pos.sines.dim(1) == half;
  const int64_t n = mirrored ? T : P;
  std::optional<tensor::Scratch> sines, cosines;
  const float *s = nullptr, *c = nullptr;
  if (mirrored) {
    s = pos.sines.f32(), c = pos.cosines.f32();
  } else {
    sines.emplace(static_cast<size_t>(P * half));
    cosines.emplace(static_cast<size_t>(P * half));
    evenAndOddOf(pos.rows.f32(), D, P, D, sines->data(), cosines->data());
    s = sines->data(), c = cosines->data();
  }
  // The cosines' part goes straight into p, in the rows of positions 0 to
  // T-1 going down (mirrored) or in every row; the sines' part beside it.
  tensor::Scratch a(static_cast<size_t>(n * D));
  float* b = p + (mirrored ? T - 1 : 0) * D;
  k::linear(s, n, posHalves_->first, nullptr, a.data());
  k::linear(c, n, posHalves_->second, nullptr, b);
  // Mirrored, position q's row is a + b and position -q's b - a (b's own row, last).
  auto rows = [&](int64_t r0, int64_t r1) {
    for (int64_t q = r0; q < r1; ++q) {
      const float* ar = a.data() + q * D;
      float* br = b + q * D;
      float* plus = p + (mirrored ? T - 1 - q : q) * D;
      for (int64_t e = 0; e < D; ++e) plus[e] = br[e] + ar[e];
      if (!mirrored || q == 0) continue;
      for (int64_t e = 0; e < D; ++e) br[e] -= ar[e];
    }
  };
  if (n * D >= (1 << 16)) tensor::ThreadPool::shared().parallelFor(n, 4, rows);
  else rows(0, n);
}

void RelPositionMultiHeadAttention::operator()(const float* x, int64_t T, const RelPositions& pos, const std::vector<uint8_t>* mask,
                                               float* y) const {
  const int64_t D = nFeat, P = 2 * T - 1;
  if (pos.rows.dim(1) != P) throw Error("position embeddings do not fit the input length");
  tensor::Scratch qkv(static_cast<size_t>(T * 3 * D)), p(static_cast<size_t>(P * D));
  qkvProj.forward(x, T, qkv.data());
  projectPositions(pos, T, p.data());
  tensor::Scratch attended(static_cast<size_t>(T * D));
  // Pieces of one head's query rows: eight heads alone would leave the whole
  // attention waiting on the slowest thread. A block of rows reads only the
  // band of relative positions its rows use, T + rows - 1 of the 2T - 1.
  constexpr int64_t kRows = 64;
  const int64_t blocks = (T + kRows - 1) / kRows;
  auto pieces = [&](int64_t pb, int64_t pe) {
    const int64_t width = T + kRows - 1;
    tensor::Scratch qu(static_cast<size_t>(kRows * dK)), qv(qu.size()), ac(static_cast<size_t>(kRows * T)), bd(static_cast<size_t>(kRows * width));
    for (int64_t piece = pb; piece < pe; ++piece) {
      const int64_t h = piece / blocks, i0 = piece % blocks * kRows, i1 = std::min(T, i0 + kRows), n = i1 - i0;
      const float* bu = u_.f32() + h * dK;
      const float* bv = v_.f32() + h * dK;
      for (int64_t t = i0; t < i1; ++t) {
        const float* q = qkv.data() + t * 3 * D + h * dK;
        for (int64_t e = 0; e < dK; ++e) {
          qu[static_cast<size_t>((t - i0) * dK + e)] = q[e] + bu[e];
          qv[static_cast<size_t>((t - i0) * dK + e)] = q[e] + bv[e];
        }
      }
      k::matmulNT(qu.data(), dK, qkv.data() + D + h * dK, 3 * D, ac.data(), T, n, T, dK);
      // Relative position i - j sits at row T - 1 - (i - j) of the embeddings:
      // rows i0..i1-1 use rows T - i1 .. 2T - 2 - i0.
      const int64_t first = T - i1, w = T + n - 1;
      k::matmulNT(qv.data(), dK, p.data() + first * D + h * dK, D, bd.data(), w, n, w, dK);
      for (int64_t i = i0; i < i1; ++i) {
        float* row = ac.data() + (i - i0) * T;
        const float* b = bd.data() + (i - i0) * w + (T - 1 - i - first);
        const uint8_t* m = mask ? mask->data() + i * T : nullptr;
        for (int64_t j = 0; j < T; ++j) {
          row[j] = (row[j] + b[j]) * scale;
          if (m && m[j]) row[j] += -1e9f;
        }
      }
      k::softmaxRows(ac.data(), n, T);
      if (mask)
        for (int64_t i = 0; i < n * T; ++i)
          if ((*mask)[static_cast<size_t>(i0 * T + i)]) ac[static_cast<size_t>(i)] = 0.0f;
      k::matmulNN(ac.data(), T, qkv.data() + 2 * D + h * dK, 3 * D, attended.data() + i0 * D + h * dK, D, n, dK, T);
    }
  };
  tensor::ThreadPool::shared().parallelFor(nHead * blocks, 1, pieces);
  outProj.forward(attended.data(), T, y);
}

// ---------------------------------------------------------------- layers

ConformerLayer::ConformerLayer(int d, int dFF, int heads, int kernel)
    : Module("ConformerLayer"), normFeedForward1(d), feedForward1(d, dFF), normSelfAtt(d), selfAttn(heads, d), normConv(d), conv(d, kernel),
      normFeedForward2(d), feedForward2(d, dFF), normOut(d) {
  addChild("norm_feed_forward1", normFeedForward1);
  addChild("feed_forward1", feedForward1);
  addChild("norm_self_att", normSelfAtt);
  addChild("self_attn", selfAttn);
  addChild("norm_conv", normConv);
  addChild("conv", conv);
  addChild("norm_feed_forward2", normFeedForward2);
  addChild("feed_forward2", feedForward2);
  addChild("norm_out", normOut);
}

void ConformerLayer::operator()(Tensor& xt, const RelPositions& pos, const std::vector<uint8_t>* mask, const std::vector<uint8_t>* padMask) const {
  const int64_t T = xt.dim(1), D = xt.dim(2);
  float* x = xt.f32();
  tensor::Scratch n(static_cast<size_t>(T * D)), b(static_cast<size_t>(T * D));
  // Each residual sum goes with the normalisation after it, in one pass over the rows.
  normFeedForward1.forward(x, T, n.data());
  feedForward1(n.data(), T, b.data());
  normSelfAtt.addThenForward(x, b.data(), 0.5f, T, n.data());
  selfAttn(n.data(), T, pos, mask, b.data());
  normConv.addThenForward(x, b.data(), 1.0f, T, n.data());
  conv(n.data(), T, padMask, b.data());
  normFeedForward2.addThenForward(x, b.data(), 1.0f, T, n.data());
  feedForward2(n.data(), T, b.data());
  normOut.addThenForward(x, b.data(), 0.5f, T, x);
}

ConformerEncoder::ConformerEncoder(const CohereTranscribeAudioEncoderConfig& c)
    : Module("ConformerEncoder"), dModel(c.dModel), nLayers(c.nLayers), subsampling(c), positionalEncoding(c.dModel, c.posEmbMaxLen) {
  addChild("subsampling", subsampling);
  for (int i = 0; i < c.nLayers; ++i) {
    layers.push_back(std::make_unique<ConformerLayer>(c.dModel, c.dModel * c.ffExpansionFactor, c.nHeads, c.convKernelSize));
    addChild("layers." + std::to_string(i), *layers.back());
  }
}

std::pair<Tensor, int32_t> ConformerEncoder::operator()(const Tensor& features, std::optional<int32_t> length) const {
  if (features.ndim() != 3 || features.dim(0) != 1 || features.dim(1) != subsampling.featIn || features.dtype() != tensor::DType::F32)
    throw Error("encoder features must be f32 of shape [1, " + std::to_string(subsampling.featIn) + ", T], got " + tensor::shapeText(features.shape()));
  if (features.dim(2) > INT32_MAX) throw Error("encoder input is too long");
  const int32_t T = static_cast<int32_t>(features.dim(2));
  const int32_t valid = std::clamp<int32_t>(length.value_or(T), 0, T);
  auto [x, len] = subsampling(features, valid);
  const int64_t Tp = x.dim(1);
  const RelPositions pos = positionalEncoding.positions(Tp);
  std::vector<uint8_t> padMask(static_cast<size_t>(Tp)), attMask(static_cast<size_t>(Tp * Tp));
  bool anyPad = false;
  for (int64_t t = 0; t < Tp; ++t) {
    padMask[static_cast<size_t>(t)] = !(t < len);
    anyPad = anyPad || padMask[static_cast<size_t>(t)];
  }
  for (int64_t i = 0; i < Tp; ++i)
    for (int64_t j = 0; j < Tp; ++j) attMask[static_cast<size_t>(i * Tp + j)] = padMask[static_cast<size_t>(i)] || padMask[static_cast<size_t>(j)];
  // An all-valid mask changes nothing, so it is left out.
  for (const auto& layer : layers) (*layer)(x, pos, anyPad ? &attMask : nullptr, anyPad ? &padMask : nullptr);
  return {std::move(x), len};
}

}  // namespace cohere
