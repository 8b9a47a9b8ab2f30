// Checkpoint loading: names from the checkpoint's schemes mapped onto the
// model's, kernels turned channels-last, separate q/k/v fused, the inventory
// checked before any parameter is touched, then a verified update.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "Cohere/CohereTranscribe.h"
#include "Platform/Files.h"
#include "Tensor/Safetensors.h"

namespace cohere {

using tensor::Tensor;
using tensor::TensorMap;

namespace {

// A pair of name fragments, the checkpoint's spelling first and the model's second. How a pair is
// applied (prefix or anywhere, first match or all) is decided by the code that walks each table.
struct Alias { const char* from; const char* to; };
// Tried in order as prefixes, and only the first match is applied. Two spellings may lead to one
// target, as with embedding and _embedding, so going back from a model name can give more than one
// checkpoint name.
const Alias kAliases[] = {
    {"encoder.pre_encode.", "encoder.subsampling."},
    {"encoder_decoder_proj.", "bridge_proj."},
    {"log_softmax.mlp.layer0.", "lm_head."},
    {"transf_decoder.embedding.", "decoder.embedding."},
    {"transf_decoder._embedding.", "decoder.embedding."},
    {"transf_decoder.decoder.", "decoder.core."},
    {"transf_decoder._decoder.", "decoder.core."},
};
// Unlike kAliases these match anywhere in a name, and all of them are applied in turn.
const Alias kLayerRenames[] = {
    {"self_attn.linear_out.", "self_attn.out_proj."},
    {"self_attn.linear_pos.", "self_attn.pos_proj."},
    {"first_sub_layer.out_projection.", "first_sub_layer.out_proj."},
    {"second_sub_layer.out_projection.", "second_sub_layer.out_proj."},
};
// These prefixes already contain encoder.subsampling., so they match only after kAliases has been
// applied: encoder.pre_encode.conv.0.weight becomes encoder.subsampling.conv.0.weight and then
// encoder.subsampling.conv0.weight.
const Alias kSubsampling[] = {
    {"encoder.subsampling.conv.0.", "encoder.subsampling.conv0."}, {"encoder.subsampling.conv.2.", "encoder.subsampling.conv2."},
    {"encoder.subsampling.conv.3.", "encoder.subsampling.conv3."}, {"encoder.subsampling.conv.5.", "encoder.subsampling.conv5."},
    {"encoder.subsampling.conv.6.", "encoder.subsampling.conv6."},
};

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the suffix.
bool endsWith(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0; }

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A copy with the axes permuted (any element type).
Tensor permuted(const Tensor& t, const std::vector<int>& order) {
  const int n = t.ndim();
  tensor::Shape shape(static_cast<size_t>(n));
  // Output axis i takes source axis order[i]: with order {0, 2, 3, 1}, a source of [8, 1, 3, 3]
  // gives an output of [8, 3, 3, 1].
  for (int i = 0; i < n; ++i) shape[static_cast<size_t>(i)] = t.dim(order[static_cast<size_t>(i)]);
  Tensor out(shape, t.dtype());
  const size_t es = tensor::dtypeSize(t.dtype());
  std::vector<int64_t> inStride(static_cast<size_t>(n), 1);
  // Row-major strides of the source, in elements rather than bytes: [8, 1, 3, 3] gives [9, 9, 3,
  // 1].
  for (int i = n - 2; i >= 0; --i) inStride[static_cast<size_t>(i)] = inStride[static_cast<size_t>(i + 1)] * t.dim(i + 1);
  std::vector<int64_t> idx(static_cast<size_t>(n), 0);
  const auto* src = static_cast<const unsigned char*>(t.raw());
  auto* dst = static_cast<unsigned char*>(out.mutableRaw());
  for (int64_t o = 0; o < out.size(); ++o) {
    int64_t off = 0;
    // idx counts along the output's axes, so each count is multiplied by the stride of the source
    // axis it came from. With the shapes above, output index (1, 2, 0, 0) reads source element 1*9
    // + 2*3 = 15.
    for (int i = 0; i < n; ++i) off += idx[static_cast<size_t>(i)] * inStride[static_cast<size_t>(order[static_cast<size_t>(i)])];
    std::memcpy(dst + static_cast<size_t>(o) * es, src + static_cast<size_t>(off) * es, es);
    // Steps idx like an odometer: the last axis moves first, and an axis that reaches its end
    // returns to zero and carries into the one before it.
    for (int i = n - 1; i >= 0; --i) {
      if (++idx[static_cast<size_t>(i)] < shape[static_cast<size_t>(i)]) break;
      idx[static_cast<size_t>(i)] = 0;
    }
  }
  return out;
}

// The kernel height and width expected for each subsampling convolution, keyed by the name after
// kSubsampling has been applied. No value means the weight is not one of these and its layout is
// left alone.
std::optional<std::pair<int64_t, int64_t>> subsamplingKernel(const std::string& name) {
  if (name == "encoder.subsampling.conv0.weight" || name == "encoder.subsampling.conv2.weight" || name == "encoder.subsampling.conv5.weight")
    return std::make_pair<int64_t, int64_t>(3, 3);
  if (name == "encoder.subsampling.conv3.weight" || name == "encoder.subsampling.conv6.weight") return std::make_pair<int64_t, int64_t>(1, 1);
  return std::nullopt;
}

std::string shapeList(const tensor::Shape& s) { return tensor::shapeText(s); }

// The model builds bridge_proj only when the encoder and decoder widths differ, so with equal
// widths its absence is no error. This test must stay in step with the one in the model's
// constructor.
bool bridgeOptional(const std::string& name, const CohereTranscribeConfig& c) {
  return startsWith(name, "bridge_proj.") && c.encoder.dModel == c.decoder().hiddenSize;
}

// Walks kAliases backwards to tell the reader of an error which checkpoint names would have been
// accepted. A name under decoder.embedding. gives two, sorted; kLayerRenames is not undone here.
std::vector<std::string> aliasesOf(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& a : kAliases)
    if (startsWith(name, a.to)) out.push_back(replaceAll(name, a.to, a.from));
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

}  // namespace

// Applies at most one prefix alias, then every layer rename:
// transf_decoder._decoder.layers.0.first_sub_layer.out_projection.weight becomes
// decoder.core.layers.0.first_sub_layer.out_proj.weight. A name that matches nothing comes back
// unchanged.
std::string cohereMapWeightKeyName(const std::string& input) {
  std::string name = input;
  for (const auto& a : kAliases)
    if (startsWith(name, a.from)) {
      name = replaceAll(name, a.from, a.to);
      break;
    }
  for (const auto& r : kLayerRenames) name = replaceAll(name, r.from, r.to);
  return name;
}

// Splits the name of a separate query, key or value tensor into the path before the pattern, the
// part's letter and the suffix: encoder.layers.0.self_attn.linear_q.weight gives
// encoder.layers.0.self_attn, q and weight. The path carries no trailing dot.
std::optional<std::tuple<std::string, char, std::string>> cohereQKVSpec(const std::string& name) {
  static const std::pair<const char*, char> patterns[] = {{".linear_q.", 'q'}, {".linear_k.", 'k'}, {".linear_v.", 'v'},
                                                          {".query_net.", 'q'}, {".key_net.", 'k'}, {".value_net.", 'v'}};
  for (const auto& [pattern, part] : patterns) {
    const size_t at = name.find(pattern);
    if (at == std::string::npos) continue;
    const std::string suffix = name.substr(at + std::strlen(pattern));
    // The suffix has to be the whole rest of the name; a deeper path after the pattern is not
    // treated as a part to fuse.
    if (suffix == "weight" || suffix == "bias" || suffix == "scales" || suffix == "biases")
      return std::make_tuple(name.substr(0, at), part, suffix);
  }
  return std::nullopt;
}

namespace {

// Checkpoint entries the model never reads (batch-norm step counters, the
// front end's own tables): dropped whatever their dtype.
bool droppedWeightKey(const std::string& name) {
  return endsWith(name, ".num_batches_tracked") || startsWith(name, "preprocessor.");
}

}  // namespace

// Makes one pass over the checkpoint, renaming and re-laying out ordinary tensors at once and
// setting query, key and value parts aside in groups. The groups are joined after the pass, since
// the three parts of one layer need not arrive together.
TensorMap normalizeCohereWeightKeys(const TensorMap& weights) {
  TensorMap out;
  std::map<std::string, std::map<char, Tensor>> groups;
  for (const auto& [input, tensorIn] : weights) {
    if (droppedWeightKey(input)) continue;
    if (auto fused = cohereQKVSpec(input)) {
      const auto& [prefix, part, suffix] = *fused;
      // The suffix belongs to the group key, so weights, biases and quantization companions are
      // fused separately: the scales of the three parts end up in one qkv_proj.scales.
      groups[cohereMapWeightKeyName(prefix) + ".qkv_proj." + suffix][part] = tensorIn;
      continue;
    }
    std::string name = cohereMapWeightKeyName(input);
    for (const auto& s : kSubsampling)
      if (startsWith(name, s.from)) {
        name = replaceAll(name, s.from, s.to);
        break;
      }
    // Tested on the mapped name, so both the embedding and the _embedding spelling of the
    // checkpoint are caught.
    if (startsWith(name, "decoder.embedding.position_embedding")) continue;
    Tensor t = tensorIn;
    if (endsWith(name, ".weight") && t.ndim() == 4) {
      if (auto k = subsamplingKernel(name)) {
        // Only a channels-first kernel is permuted: for conv0, [256, 1, 3, 3] becomes [256, 3, 3,
        // 1]. The channels-last test comes first, so a checkpoint already in that layout, or a
        // shape that fits both readings, is left as it is. A shape that fits neither also passes
        // through, for the inventory check to judge.
        if (!(t.dim(1) == k->first && t.dim(2) == k->second) && t.dim(2) == k->first && t.dim(3) == k->second) t = permuted(t, {0, 2, 3, 1});
      }
    } else if (endsWith(name, ".weight") && t.ndim() == 3 && name.find(".conv.") != std::string::npos) {
      // A size-one axis moves without moving any data.
      if (name.find("depthwise_conv") != std::string::npos) {
        // A depthwise kernel goes from [channels, 1, width] to [channels, width, 1].
        if (t.dim(1) == 1 && t.dim(2) > 1) t = t.reshaped({t.dim(0), t.dim(2), 1});
      } else if (t.dim(2) == 1 && t.dim(1) > 1) {
        // Other convolutions are reshaped only when their kernel width is one, from [out, in, 1]
        // to [out, 1, in]. With a wider kernel a reshape would scramble the values.
        t = t.reshaped({t.dim(0), 1, t.dim(1)});
      }
    }
    out[name] = t;
  }
  for (auto& [name, parts] : groups) {
    if (parts.size() != 3) continue;  // the inventory check reports the fused name as missing
    const Tensor& q = parts.at('q');
    const Tensor& k = parts.at('k');
    const Tensor& v = parts.at('v');
    auto rest = [](const Tensor& t) { return tensor::Shape(t.shape().begin() + 1, t.shape().end()); };
    // The first axis may differ between the three, because they are joined along it. Dtype and the
    // remaining axes must agree, or the joined bytes would not form one tensor.
    if (q.ndim() == 0 || q.dtype() != k.dtype() || q.dtype() != v.dtype() || rest(q) != rest(k) || rest(q) != rest(v))
      throw CohereCheckpointLoadError("Cannot fuse the query, key and value tensors of " + name + ": their types or shapes differ (" +
                                      shapeList(q.shape()) + ", " + shapeList(k.shape()) + ", " + shapeList(v.shape()) + ")");
    tensor::Shape shape = q.shape();
    shape[0] = q.dim(0) + k.dim(0) + v.dim(0);
    Tensor fused(shape, q.dtype());
    auto* dst = static_cast<unsigned char*>(fused.mutableRaw());
    size_t at = 0;
    // In row-major order, joining along the first axis is a plain append of bytes. The model
    // relies on the order q, k, v: three [1280, 1280] weights give [3840, 1280], with the key rows
    // starting at row 1280.
    for (const Tensor* t : {&q, &k, &v}) {
      std::memcpy(dst + at, t->raw(), t->bytes());
      at += t->bytes();
    }
    out[name] = std::move(fused);
  }
  return out;
}

// Names the weight that a quantization companion belongs to, so x.scales and x.biases both give
// x.weight. Both suffixes are seven characters long, hence the shared 7; a plain .bias is not a
// companion.
std::optional<std::string> cohereCompanionBaseKey(const std::string& name) {
  if (endsWith(name, ".scales")) return name.substr(0, name.size() - 7) + ".weight";
  if (endsWith(name, ".biases")) return name.substr(0, name.size() - 7) + ".weight";
  return std::nullopt;
}

std::string cohereQuantizationSummary(const CohereTranscribeConfig& c) {
  const std::string bits = c.quantization ? std::to_string(c.quantization->bits) : "none";
  const std::string group = c.quantization ? std::to_string(c.quantization->groupSize) : "none";
  return "model_type=" + c.modelType + ", bits=" + bits + ", group_size=" + group +
         ", per_layer_quantization=" + (c.perLayerQuantization ? "present" : "absent");
}

std::string cohereInventoryContext(const std::string& name, const CohereTranscribeConfig& config) {
  const auto aliases = aliasesOf(name);
  return "accepted_aliases=" + (aliases.empty() ? std::string("none") : joined(aliases, ", ")) +
         "; optional_by_config=" + (bridgeOptional(name, config) ? "true" : "false") + "; " + cohereQuantizationSummary(config);
}

// Compares the normalized names in W with the model's parameters in three passes: companions
// without a weight, parameters without a tensor, then each tensor by itself. The first problem
// found throws, so a normal return means that every check passed.
void cohereValidateWeightInventory(tensor::Module& model, const TensorMap& W, const CohereTranscribeConfig& config) {
  const auto P = model.parameterMap();
  auto fail = [](const std::string& m) { throw CohereCheckpointLoadError(m); };
  std::set<std::string> companions;
  for (const auto& [name, t] : W)
    if (endsWith(name, ".scales") || endsWith(name, ".biases")) companions.insert(name);
  const bool quantized = config.quantization || config.perLayerQuantization;
  // The dereference needs no test, since companions holds only names with one of the two suffixes
  // cohereCompanionBaseKey accepts.
  for (const auto& name : companions)
    if (!P.count(*cohereCompanionBaseKey(name)))
      fail("Quantized companion tensor " + name + " does not resolve to any module parameter of the model. " + cohereInventoryContext(name, config));
  for (const auto& [name, p] : P) {
    // Companion parameters are not required here; an integer weight that lacks its scales is
    // reported in the last pass.
    if (endsWith(name, ".scales") || endsWith(name, ".biases")) continue;
    if (W.count(name) && !companions.count(name)) continue;
    if (bridgeOptional(name, config)) continue;
    fail("Missing required tensor " + name + ". " + cohereInventoryContext(name, config));
  }
  for (const auto& [name, t] : W) {
    if (companions.count(name)) continue;
    auto param = P.find(name);
    // fail throws, so param is a real entry in everything below.
    if (param == P.end()) fail("Unexpected tensor " + name + " does not match any module parameter of the model. " + cohereInventoryContext(name, config));
    const std::string base = endsWith(name, ".weight") ? name.substr(0, name.size() - 7) : name;
    const bool hasScales = companions.count(base + ".scales") > 0;
    // Under a quantized configuration, an integer tensor holds packed values that mean nothing
    // without their scales. The message lists the keys that share its stem, to show what the
    // checkpoint does hold.
    if (quantized && !tensor::isFloat(t.dtype()) && !hasScales) {
      const std::string stem = name.size() >= 7 ? name.substr(0, name.size() - 7) : "";
      std::vector<std::string> siblings;
      for (const auto& [other, ot] : W)
        if (startsWith(other, stem)) siblings.push_back("\"" + other + "\"");
      fail("Packed quantized tensor " + name + " is missing matching .scales companion. sibling_keys=[" + joined(siblings, ", ") + "]. " +
           cohereInventoryContext(name, config));
    }
    // Biases may be absent, but when both companions exist they must have the same shape.
    if (hasScales && W.count(base + ".biases")) {
      const auto& s = W.at(base + ".scales").shape();
      const auto& b = W.at(base + ".biases").shape();
      if (s != b)
        fail("Quantized tensor " + name + " has incompatible companion shapes: scales=" + shapeList(s) + ", biases=" + shapeList(b) + ". " +
             cohereInventoryContext(name, config));
    }
    // A tensor with scales is exempt from this comparison, as its packed form need not have the
    // declared shape.
    if (!hasScales && t.shape() != param->second->shape)
      fail("Shape mismatch for " + name + ": expected " + shapeList(param->second->shape) + ", got " + shapeList(t.shape()) + ". " +
           cohereInventoryContext(name, config));
  }
}

// Builds the message for an update that failed after the inventory check. It looks for a parameter
// name in the error text and otherwise falls back to comparing the model with W.
std::string cohereUpdateFailureReport(const std::filesystem::path& directory, const std::string& description, tensor::Module& model,
                                      const TensorMap& W, const CohereTranscribeConfig& config) {
  std::optional<std::string> key;
  const size_t k = description.find("Key ");
  if (k != std::string::npos) {
    const size_t end = description.find(" not found", k + 4);
    // From "Key lm_head.weight not found" this takes the 14 characters between "Key " and " not
    // found", which is lm_head.weight.
    if (end != std::string::npos) key = description.substr(k + 4, end - k - 4);
  }
  if (!key) {
    std::vector<std::string> missing, missingAll;
    for (const auto& p : model.parameterList())
      if (!W.count(p.name)) {
        missingAll.push_back(p.name);
        if (!bridgeOptional(p.name, config)) missing.push_back(p.name);
      }
    // A missing tensor that the configuration requires is named ahead of one it makes optional.
    if (!missing.empty()) key = missing.front();
    else if (!missingAll.empty()) key = missingAll.front();
  }
  std::string m = "Failed to load Cohere checkpoint from " + directory.string() + ": " + description + ". ";
  if (key) {
    const auto aliases = aliasesOf(*key);
    m += "missing_key=" + *key + "; accepted_aliases=" + (aliases.empty() ? std::string("none") : joined(aliases, ", ")) +
         "; optional_by_config=" + (bridgeOptional(*key, config) ? "true" : "false") + "; ";
  } else {
    m += "missing_key=unknown; accepted_aliases=unknown; optional_by_config=unknown; ";
  }
  return m + cohereQuantizationSummary(config);
}

// Builds a ready model or throws. The steps depend on each other: the configuration shapes the
// model, renaming must precede quantize, which looks up normalized names, and quantize must
// precede the update that fills the layers.
std::unique_ptr<CohereTranscribeModel> CohereTranscribeModel::fromDirectory(const std::filesystem::path& directory) {
  const auto configFile = directory / "config.json";
  auto text = platform::readFile(configFile, 16u << 20);
  if (!text) throw std::runtime_error(speech::unreadableConfig(configFile));
  const CohereTranscribeConfig config = CohereTranscribeConfig::fromJson(*text);
  auto model = std::make_unique<CohereTranscribeModel>(config);
  model->tokenizer = std::make_unique<CohereTranscribeTokenizer>(directory, config);
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened is reported by the message below
  // instead of the library's own exception.
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) throw std::runtime_error("Cannot list the model folder " + directory.string() + ": " + ec.message());
  for (const auto& entry : it)
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  // A fixed order, so that a tensor held by two files always resolves the same way.
  std::sort(files.begin(), files.end());
  if (files.empty())
    throw CohereCheckpointLoadError("Failed to load Cohere checkpoint from " + directory.string() + ": no .safetensors files found. " +
                                    cohereQuantizationSummary(config));
  TensorMap raw;
  tensor::OtherEntries others;  // entries of dtypes no tensor of the model can have
  for (const auto& f : files) {
    tensor::OtherEntries here;
    for (auto& [name, t] : tensor::readSafetensors(f, &here)) {
      // raw and others never hold the same name: the later file wins, whichever of the two maps
      // the earlier entry was in. An unusable entry in one file is thus forgiven when a later file
      // holds a usable one.
      others.erase(name);
      raw[name] = std::move(t);
    }
    for (auto& [name, dtype] : here) {
      raw.erase(name);
      others[name] = dtype;
    }
  }
  // Checked on the checkpoint's own names, before normalization, so entries that would be dropped
  // anyway, such as integer step counters, do not stop the load.
  for (const auto& [name, dtype] : others)
    if (!droppedWeightKey(name))
      throw CohereCheckpointLoadError("Tensor " + name + " has dtype " + dtype + ", which the model cannot use. " +
                                      cohereQuantizationSummary(config));
  TensorMap weights = normalizeCohereWeightKeys(raw);
  raw.clear();
  if (config.quantization || config.perLayerQuantization) {
    model->quantize([&](const std::string& path, tensor::Module&) -> std::optional<tensor::QuantParams> {
      // Only layers whose scales are in the checkpoint are quantized, so a partly quantized
      // checkpoint keeps its other layers as they are. A per-layer entry takes precedence over the
      // general setting.
      if (!weights.count(path + ".scales")) return std::nullopt;
      if (config.perLayerQuantization)
        if (auto p = config.perLayerQuantization->lookup(path)) return p;
      return config.quantization;
    });
  }
  cohereValidateWeightInventory(*model, weights, config);
  try {
    model->update(weights);
  } catch (const tensor::Error& e) {
    throw CohereCheckpointLoadError(cohereUpdateFailureReport(directory, e.what(), *model, weights, config));
  }
  model->eval();
  // Moved only now, because both the inventory check and the failure report read the map.
  model->weights_ = std::move(weights);
  return model;
}

}  // namespace cohere
