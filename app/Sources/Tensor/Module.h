#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/Quant.h"
#include "Tensor/Safetensors.h"

// A tree of layers with keyed children. A parameter is declared with the shape
// the layer expects and holds no data until the tree is updated from a
// checkpoint; the dotted path of keys is the tensor's name.
namespace tensor {

struct Parameter {
  Shape shape;
  DType dtype = DType::F32;  // the type it is declared with; float parameters accept any float type
  Tensor value;              // undefined until loaded
};

struct ParameterInfo {
  std::string name;
  Shape shape;
  DType dtype;
};

class Module {
 public:
  explicit Module(std::string typeName) : typeName_(std::move(typeName)) {}
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& typeName() const { return typeName_; }

  // Every parameter, names dotted from this module, sorted by name.
  std::vector<ParameterInfo> parameterList() const;
  std::map<std::string, Parameter*> parameterMap();

  // Offers every quantisable layer (linear, embedding) with its path; `choose`
  // returns the parameters to quantise it with, or nothing to leave it.
  using QuantFilter = std::function<std::optional<QuantParams>(const std::string& path, Module& layer)>;
  void quantize(const QuantFilter& choose);

  // Sets every parameter from `weights`, checking that each name is a
  // parameter, each parameter is given and each shape matches. Throws Error
  // ("Key <name> not found in <module>" for an unknown name) and changes
  // nothing when a check fails. Then lets every layer prepare for inference.
  void update(const TensorMap& weights);

  // Inference mode: dropout off, batch normalisation from its statistics.
  void eval();
  bool training() const { return training_; }

  virtual bool quantizable() const { return false; }
  virtual void toQuantized(const QuantParams&) {}
  // Called after an update; layers convert and fold what they need.
  virtual void prepare() {}

 protected:
  void addChild(const std::string& key, Module& child) { children_.emplace_back(key, &child); }
  void addParam(const std::string& key, Parameter& p) { params_.emplace_back(key, &p); }
  void removeParam(const std::string& key);

  // A rows × width weight matrix stored packed as `p`: the weight's packed
  // shape and its "scales" (and, for affine, "biases") companions. `what`
  // names the layer in the error for a width the groups do not divide.
  void declarePacked(Parameter& weight, Parameter& scales, Parameter& biases, int64_t rows, int64_t width,
                     const QuantParams& p, const char* what);
  // Makes `matrix` the one the kernels read: packed when `quant` is set, else the float weight.
  static void prepareMatrix(QuantWeight& matrix, const std::optional<QuantParams>& quant, const Parameter& weight,
                            const Parameter& scales, const Parameter& biases, const char* what);

 private:
  void collect(const std::string& prefix, std::vector<std::pair<std::string, Parameter*>>& out) const;
  void walk(const std::string& prefix, const std::function<void(const std::string&, Module&)>& fn);
  std::string typeName_;
  std::vector<std::pair<std::string, Module*>> children_;
  std::vector<std::pair<std::string, Parameter*>> params_;
  bool training_ = true;
};

// Float parameter as a contiguous f32 tensor (converted once at prepare time).
Tensor floatValue(const Parameter& p);

class Linear : public Module {
 public:
  Linear(int64_t in, int64_t out, bool bias = true);
  int64_t inFeatures() const { return in_; }
  int64_t outFeatures() const { return out_; }
  bool hasBias() const { return hasBias_; }
  bool quantizable() const override { return true; }
  void toQuantized(const QuantParams& params) override;
  void prepare() override;
  const QuantWeight& matrix() const { return matrix_; }
  const float* biasData() const { return hasBias_ ? bias32_.f32() : nullptr; }
  // y [T, out] from x [T, in]; rows [r0, r1) of the output only when given.
  void forward(const float* x, int64_t T, float* y, int64_t r0 = 0, int64_t r1 = -1) const;
  // y = silu(the product), all rows.
  void forwardThenSilu(const float* x, int64_t T, float* y) const;
  std::optional<QuantParams> quantization() const { return quant_; }

  Parameter weight, bias, scales, biases;

 private:
  int64_t in_, out_;
  bool hasBias_;
  std::optional<QuantParams> quant_;
  QuantWeight matrix_;
  Tensor bias32_;
};

class Embedding : public Module {
 public:
  Embedding(int64_t count, int64_t dims);
  bool quantizable() const override { return true; }
  void toQuantized(const QuantParams& params) override;
  void prepare() override;
  int64_t count() const { return count_; }
  int64_t dims() const { return dims_; }
  void forward(const int32_t* ids, int64_t n, float* out) const;
  const QuantWeight& matrix() const { return matrix_; }

  Parameter weight, scales, biases;

 private:
  int64_t count_, dims_;
  std::optional<QuantParams> quant_;
  QuantWeight matrix_;
};

class LayerNorm : public Module {
 public:
  explicit LayerNorm(int64_t dims, float eps = 1e-5f);
  void prepare() override;
  void forward(const float* x, int64_t T, float* y) const;
  // x += s * residual, then y = the normalised x (y may be x).
  void addThenForward(float* x, const float* residual, float s, int64_t T, float* y) const;
  Parameter weight, bias;

 private:
  int64_t dims_;
  float eps_;
  Tensor w_, b_;
};

class BatchNorm : public Module {
 public:
  explicit BatchNorm(int64_t features, float eps = 1e-5f);
  void prepare() override;  // folds the statistics into one scale and shift per channel
  void forward(float* x, int64_t T) const;
  Parameter weight, bias, runningMean, runningVar;

 private:
  int64_t features_;
  float eps_;
  Tensor scale_, shift_;
};

// Channels-last convolutions: weight [out, k, in/groups] and [out, kH, kW, in/groups].
class Conv1d : public Module {
 public:
  Conv1d(int64_t in, int64_t out, int64_t kernel, int64_t stride = 1, int64_t padding = 0, int64_t groups = 1, bool bias = true);
  void prepare() override;
  // y [To, out] from x [T, in]; returns To.
  int64_t forward(const float* x, int64_t T, float* y) const;
  int64_t outLength(int64_t T) const;
  Parameter weight, bias;
  int64_t in, out, kernel, stride, padding, groups;

 private:
  bool hasBias_;
  QuantWeight pointwise_;  // kernel 1: the weight as a matrix, read in place
  Tensor w_, b_;
};

class Conv2d : public Module {
 public:
  Conv2d(int64_t in, int64_t out, int64_t kH, int64_t kW, int64_t sH, int64_t sW, int64_t pH, int64_t pW, int64_t groups = 1, bool bias = true);
  void prepare() override;
  // y [Ho, Wo, out] from x [H, W, in].
  void forward(const float* x, int64_t H, int64_t W, float* y) const;
  // Output rows [r0, r1) of forward over an input of H rows, into y
  // [r1 - r0, Wo, out], from x holding only the input rows [x0, x0 + rows):
  // a long input can then be convolved a band at a time. Throws Error when a
  // row the band reads is neither padding nor given.
  void forwardRows(const float* x, int64_t x0, int64_t rows, int64_t H, int64_t W, int64_t r0, int64_t r1, float* y) const;
  Parameter weight, bias;
  int64_t in, out, kH, kW, sH, sW, pH, pW, groups;

 private:
  bool hasBias_;
  Tensor w_, b_;
};

}  // namespace tensor
