/*
 * Keeps a tree of modules whose parameters are registered under dotted names, and turns loaded
 * weights into the forms that the forward calls hand to the kernels. Constructors declare the
 * shapes; quantize may then redeclare some matrices as packed; update checks a whole weight map
 * against the declarations, assigns it and runs each module's prepare. The forward methods read
 * what prepare derived and not the parameters, so they need a finished update first, and a
 * parameter changed later has no effect until prepare runs again.
 */
#include "Tensor/Module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "Tensor/Kernels.h"

namespace tensor {

// Builds names by recursion: a parent passes its prefix plus the child's key and a dot, so weight
// inside child b of child a becomes a.b.weight. The pointers refer to the registered parameters
// themselves, which is how update writes through them.
void Module::collect(const std::string& prefix, std::vector<std::pair<std::string, Parameter*>>& out) const {
  for (const auto& [key, p] : params_) out.emplace_back(prefix + key, p);
  for (const auto& [key, c] : children_) c->collect(prefix + key + ".", out);
}

// Visits a module before its children. The root's path is the empty string, and the test on it
// keeps a first-level path from starting with a dot.
void Module::walk(const std::string& prefix, const std::function<void(const std::string&, Module&)>& fn) {
  fn(prefix, *this);
  for (const auto& [key, c] : children_) c->walk(prefix.empty() ? key : prefix + "." + key, fn);
}

std::vector<ParameterInfo> Module::parameterList() const {
  std::vector<std::pair<std::string, Parameter*>> all;
  collect("", all);
  std::vector<ParameterInfo> out;
  out.reserve(all.size());
  for (auto& [name, p] : all) out.push_back({name, p->shape, p->dtype});
  std::sort(out.begin(), out.end(), [](const ParameterInfo& a, const ParameterInfo& b) { return a.name < b.name; });
  return out;
}

std::map<std::string, Parameter*> Module::parameterMap() {
  std::vector<std::pair<std::string, Parameter*>> all;
  collect("", all);
  return {all.begin(), all.end()};
}

// Drops only the registration; the Parameter object itself stays with its module. A key that isn't
// registered changes nothing.
void Module::removeParam(const std::string& key) {
  params_.erase(std::remove_if(params_.begin(), params_.end(), [&](auto& e) { return e.first == key; }), params_.end());
}

// Changes declarations, not data: toQuantized sets new shapes and types, and the next update
// expects weights that match them. If toQuantized throws, modules visited earlier stay quantized.
void Module::quantize(const QuantFilter& choose) {
  walk("", [&](const std::string& path, Module& m) {
    if (!m.quantizable()) return;
    if (auto params = choose(path, m)) m.toQuantized(*params);
  });
}

// The names must match exactly in both directions: an unknown name throws, and so does a missing
// one. All names, shapes and types are checked before the first assignment, so a mismatch found
// here leaves the old values in place.
void Module::update(const TensorMap& weights) {
  auto params = parameterMap();
  // The deepest module that the name reaches, for the message.
  auto ownerOf = [&](const std::string& name) -> std::string {
    // Follows the name one dotted piece at a time and stops at the first piece that is no child.
    // For a.b.weight it ends at b, since no dot follows; if a has no child b, it reports the type
    // of a.
    Module* m = this;
    size_t start = 0;
    for (;;) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) break;
      std::string key = name.substr(start, dot - start);
      Module* next = nullptr;
      for (auto& [k, c] : m->children_)
        if (k == key) next = c;
      if (!next) break;
      m = next;
      start = dot + 1;
    }
    return m->typeName();
  };
  for (const auto& [name, t] : weights)
    if (!params.count(name)) throw Error("Key " + name + " not found in " + ownerOf(name));
  for (const auto& [name, p] : params) {
    auto it = weights.find(name);
    if (it == weights.end()) throw Error("Parameter " + name + " of " + ownerOf(name) + " was not given");
    const Tensor& t = it->second;
    if (t.shape() != p->shape)
      throw Error("Shape mismatch for parameter " + name + ": expected " + shapeText(p->shape) + ", got " + shapeText(t.shape()));
    // A parameter declared as float takes any float type, since prepare can convert it; other
    // types, such as the U32 words of a packed matrix, must match exactly.
    const bool ok = isFloat(p->dtype) ? isFloat(t.dtype()) : t.dtype() == p->dtype;
    if (!ok)
      throw Error("Parameter " + name + " holds " + dtypeName(t.dtype()) + ", expected " +
                  (isFloat(p->dtype) ? std::string("F16, BF16 or F32") : std::string(dtypeName(p->dtype))));
  }
  // Every value is assigned before any prepare runs, because one prepare combines several
  // parameters, such as a weight with its scales and biases.
  for (auto& [name, p] : params) p->value = weights.at(name);
  walk("", [](const std::string&, Module& m) { m.prepare(); });
}

void Module::eval() {
  walk("", [](const std::string&, Module& m) { m.training_ = false; });
}

Tensor floatValue(const Parameter& p) {
  if (!p.value.defined()) throw Error("parameter used before it was loaded");
  return p.value.dtype() == DType::F32 ? p.value : p.value.toF32();
}

// ---------------------------------------------------------------- packed matrices

void Module::declarePacked(Parameter& weight, Parameter& scales, Parameter& biases, int64_t rows, int64_t width,
                           const QuantParams& p, const char* what) {
  checkQuantParams(p);
  if (width % p.groupSize != 0)
    throw Error(std::string("cannot quantize ") + what + " of width " + std::to_string(width) + " in groups of " +
                std::to_string(p.groupSize));
  // Packed elements are counted in 32-bit words, with one scale per group: a width of 64 at 4 bits
  // in groups of 32 gives 8 words and 2 scales per row.
  weight.shape = {rows, width * p.bits / 32};
  weight.dtype = DType::U32;
  const bool affine = p.mode == QuantMode::Affine;
  scales.shape = {rows, width / p.groupSize};
  scales.dtype = affine ? DType::F32 : DType::U8;
  // Removing both names first keeps a second quantization from registering them twice, and stops
  // update from demanding biases when the new mode has none.
  removeParam("scales");
  removeParam("biases");
  addParam("scales", scales);
  if (affine) {
    biases.shape = scales.shape;
    addParam("biases", biases);
  }
}

void Module::prepareMatrix(QuantWeight& matrix, const std::optional<QuantParams>& quant, const Parameter& weight,
                           const Parameter& scales, const Parameter& biases, const char* what) {
  // The dense form takes the weight in the type it was loaded in, without going through
  // floatValue.
  if (!quant) {
    matrix = QuantWeight::dense(weight.value);
    return;
  }
  matrix = QuantWeight::packed(weight.value, scales.value, quant->mode == QuantMode::Affine ? biases.value : Tensor(), *quant);
  matrix.validate(what);
  matrix.prepare();
}

// ---------------------------------------------------------------- Linear

Linear::Linear(int64_t in, int64_t out, bool withBias) : Module("Linear"), in_(in), out_(out), hasBias_(withBias) {
  weight.shape = {out, in};
  addParam("weight", weight);
  if (withBias) {
    bias.shape = {out};
    addParam("bias", bias);
  }
}

void Linear::toQuantized(const QuantParams& p) {
  declarePacked(weight, scales, biases, out_, in_, p, "a linear layer");
  quant_ = p;
}

void Linear::prepare() {
  prepareMatrix(matrix_, quant_, weight, scales, biases, "linear weight");
  if (hasBias_) bias32_ = floatValue(bias);
}

void Linear::forward(const float* x, int64_t T, float* y, int64_t r0, int64_t r1) const {
  kernels::linear(x, T, matrix_, biasData(), y, r0, r1);
}
void Linear::forwardThenSilu(const float* x, int64_t T, float* y) const { kernels::linearThenSilu(x, T, matrix_, biasData(), y); }

// ---------------------------------------------------------------- Embedding

Embedding::Embedding(int64_t count, int64_t dims) : Module("Embedding"), count_(count), dims_(dims) {
  weight.shape = {count, dims};
  addParam("weight", weight);
}

void Embedding::toQuantized(const QuantParams& p) {
  declarePacked(weight, scales, biases, count_, dims_, p, "an embedding");
  quant_ = p;
}

void Embedding::prepare() { prepareMatrix(matrix_, quant_, weight, scales, biases, "embedding weight"); }

void Embedding::forward(const int32_t* ids, int64_t n, float* out) const { kernels::embedding(matrix_, ids, n, out); }

// ---------------------------------------------------------------- normalisation

LayerNorm::LayerNorm(int64_t dims, float eps) : Module("LayerNorm"), dims_(dims), eps_(eps) {
  weight.shape = {dims};
  bias.shape = {dims};
  addParam("weight", weight);
  addParam("bias", bias);
}

void LayerNorm::prepare() {
  w_ = floatValue(weight);
  b_ = floatValue(bias);
}

void LayerNorm::forward(const float* x, int64_t T, float* y) const { kernels::layerNorm(x, T, dims_, w_.f32(), b_.f32(), eps_, y); }
void LayerNorm::addThenForward(float* x, const float* residual, float s, int64_t T, float* y) const {
  kernels::addScaledLayerNorm(x, residual, s, T, dims_, w_.f32(), b_.f32(), eps_, y);
}

BatchNorm::BatchNorm(int64_t features, float eps) : Module("BatchNorm"), features_(features), eps_(eps) {
  for (Parameter* p : {&weight, &bias, &runningMean, &runningVar}) p->shape = {features};
  addParam("weight", weight);
  addParam("bias", bias);
  addParam("running_mean", runningMean);
  addParam("running_var", runningVar);
}

// Folds normalisation and the learned scale and bias into one multiply and one add per channel: (x
// - m) / sqrt(v + eps) * w + b equals x * s + (b - m * s). With w = 2, v = 4, m = 3, b = 1 and eps
// ignored, s is 1 and the shift -2, so x = 5 gives 3 either way.
void BatchNorm::prepare() {
  const Tensor w = floatValue(weight), b = floatValue(bias), m = floatValue(runningMean), v = floatValue(runningVar);
  scale_ = Tensor({features_});
  shift_ = Tensor({features_});
  for (int64_t c = 0; c < features_; ++c) {
    const float s = w.f32()[c] / std::sqrt(v.f32()[c] + eps_);
    scale_.f32()[c] = s;
    shift_.f32()[c] = b.f32()[c] - m.f32()[c] * s;
  }
}

// Overwrites x with the result.
void BatchNorm::forward(float* x, int64_t T) const { kernels::channelAffine(x, T, features_, scale_.f32(), shift_.f32()); }

// ---------------------------------------------------------------- convolutions

Conv1d::Conv1d(int64_t in_, int64_t out_, int64_t kernel_, int64_t stride_, int64_t padding_, int64_t groups_, bool withBias)
    : Module("Conv1d"), in(in_), out(out_), kernel(kernel_), stride(stride_), padding(padding_), groups(groups_), hasBias_(withBias) {
  weight.shape = {out, kernel, in / groups};
  addParam("weight", weight);
  if (withBias) {
    bias.shape = {out};
    addParam("bias", bias);
  }
}

void Conv1d::prepare() {
  // With one tap, one group, unit stride and no padding, each output frame depends on one input
  // frame alone, so the convolution is a matrix product and the weight's middle dimension of 1 can
  // be dropped.
  if (kernel == 1 && groups == 1 && stride == 1 && padding == 0) {
    pointwise_ = QuantWeight::dense(weight.value.reshaped({out, in}));
  } else {
    w_ = floatValue(weight);
  }
  if (hasBias_) b_ = floatValue(bias);
}

int64_t Conv1d::outLength(int64_t T) const { return kernels::convOutSize(T, kernel, stride, padding); }

int64_t Conv1d::forward(const float* x, int64_t T, float* y) const {
  const float* b = hasBias_ ? b_.f32() : nullptr;
  // Whether prepare filled the pointwise matrix selects the path; w_ is left unset in that case.
  // The length stays T because nothing is strided or padded.
  if (pointwise_.weight.defined()) {
    kernels::linear(x, T, pointwise_, b, y);
    return T;
  }
  kernels::conv1d(x, T, in, w_.f32(), b, out, kernel, stride, padding, groups, y);
  return outLength(T);
}

Conv2d::Conv2d(int64_t in_, int64_t out_, int64_t kH_, int64_t kW_, int64_t sH_, int64_t sW_, int64_t pH_, int64_t pW_, int64_t groups_, bool withBias)
    : Module("Conv2d"), in(in_), out(out_), kH(kH_), kW(kW_), sH(sH_), sW(sW_), pH(pH_), pW(pW_), groups(groups_), hasBias_(withBias) {
  weight.shape = {out, kH, kW, in / groups};
  addParam("weight", weight);
  if (withBias) {
    bias.shape = {out};
    addParam("bias", bias);
  }
}

void Conv2d::prepare() {
  w_ = floatValue(weight);
  if (hasBias_) b_ = floatValue(bias);
}

void Conv2d::forward(const float* x, int64_t H, int64_t W, float* y) const {
  kernels::conv2d(x, H, W, in, w_.f32(), hasBias_ ? b_.f32() : nullptr, out, kH, kW, sH, sW, pH, pW, groups, y);
}

// Computes output rows [r0, r1) of the full convolution over H input rows, where x holds only
// input rows [x0, x0 + rows). y starts at output row r0, and an empty range writes nothing.
void Conv2d::forwardRows(const float* x, int64_t x0, int64_t rows, int64_t H, int64_t W, int64_t r0, int64_t r1, float* y) const {
  if (r1 <= r0) return;
  // The input rows the band reads, padding rows among them.
  const int64_t lo = r0 * sH - pH, hi = (r1 - 1) * sH - pH + kH, rowSize = W * in;
  // Clipped to rows that exist. With sH = 2, pH = 1, kH = 3 and output rows 0 and 1, the band is
  // [-1, 4), of which [0, 4) is real when H is 10.
  const int64_t realLo = std::max<int64_t>(lo, 0), realHi = std::min(hi, H);
  // A band made wholly of padding needs no input, so the range given isn't checked then.
  if (realLo < realHi && (realLo < x0 || realHi > x0 + rows))
    throw Error("convolution band reads input rows " + std::to_string(realLo) + ".." + std::to_string(realHi - 1) + ", given " +
                std::to_string(x0) + ".." + std::to_string(x0 + rows - 1));
  const float* src;
  // The band with its padding rows, in kept room: a band is megabytes, which
  // a fresh buffer faulted in page by page on this thread every take.
  std::optional<Scratch> padded;
  if (lo < 0 || hi > H) {
    padded.emplace(static_cast<size_t>((hi - lo) * rowSize));
    float* band = padded->data();
    // Counts the zero rows ahead of the real ones; without real rows the whole band is zeros. For
    // the band [-1, 4) that is 1 zero row, then 4 copied rows and no zeros after them.
    const int64_t realRows = std::max<int64_t>(realHi - realLo, 0), before = realRows ? realLo - lo : hi - lo;
    std::fill(band, band + before * rowSize, 0.0f);
    if (realRows) {
      std::memcpy(band + before * rowSize, x + (realLo - x0) * rowSize, sizeof(float) * static_cast<size_t>(realRows * rowSize));
      std::fill(band + (before + realRows) * rowSize, band + (hi - lo) * rowSize, 0.0f);
    }
    src = band;
  } else {
    src = x + (lo - x0) * rowSize;
  }
  // Vertical padding is 0 because the band already contains its padding rows; passing pH would pad
  // twice. The kernel then yields exactly r1 - r0 rows: for the 5-row band, (5 - 3) / 2 + 1 = 2.
  kernels::conv2d(src, hi - lo, W, in, w_.f32(), hasBias_ ? b_.f32() : nullptr, out, kH, kW, sH, sW, 0, pW, groups, y);
}

}  // namespace tensor
