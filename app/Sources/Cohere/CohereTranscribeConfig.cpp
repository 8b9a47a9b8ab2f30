#include "Cohere/CohereTranscribeConfig.h"

#include <nlohmann/json.hpp>

namespace cohere {
namespace {

using Json = nlohmann::json;

[[noreturn]] void missing(const std::string& path) { throw ConfigError("config.json: key not found: \"" + path + "\""); }
[[noreturn]] void mismatch(const std::string& path, const char* expected) {
  throw ConfigError("config.json: type mismatch for key \"" + path + "\": expected " + expected);
}

std::string join(const std::string& at, const std::string& key) { return at.empty() ? key : at + "." + key; }

const Json& required(const Json& obj, const std::string& at, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) missing(join(at, key));
  return *it;
}

int integer(const Json& v, const std::string& path) {
  if (!v.is_number_integer()) mismatch(path, "an integer");
  const int64_t x = v.get<int64_t>();
  if (x < INT32_MIN || x > INT32_MAX) mismatch(path, "an integer of 32 bits");
  return static_cast<int>(x);
}

int requiredInt(const Json& obj, const std::string& at, const std::string& key) { return integer(required(obj, at, key), join(at, key)); }

const Json& object(const Json& v, const std::string& path) {
  if (!v.is_object()) mismatch(path, "an object");
  return v;
}

QuantizationParameters readQuant(const Json& v, const std::string& path) {
  object(v, path);
  QuantizationParameters q;
  q.groupSize = requiredInt(v, path, "group_size");
  q.bits = requiredInt(v, path, "bits");
  auto m = v.find("mode");
  if (m != v.end() && !m->is_null()) {
    if (!m->is_string()) mismatch(join(path, "mode"), "a text");
    auto mode = tensor::parseQuantMode(m->get<std::string>());
    if (!mode) throw ConfigError("config.json: data corrupted at key \"" + join(path, "mode") + "\": unknown quantization mode \"" + m->get<std::string>() + "\"");
    q.mode = *mode;
  }
  return q;
}

// The second reading, as a base model description; any failure leaves the table absent.
std::optional<LayerQuantizationTable> readLayerTable(const Json& doc) {
  try {
    auto mt = doc.find("model_type");
    if (mt == doc.end() || !mt->is_string()) return std::nullopt;
    auto tc = doc.find("text_config");
    if (tc != doc.end() && !tc->is_null()) {
      if (!tc->is_object()) return std::nullopt;
      auto e = tc->find("eos_token_id");
      if (e != tc->end() && !e->is_null() && !e->is_number_integer()) return std::nullopt;
    }
    auto eos = doc.find("eos_token_id");
    if (eos != doc.end() && !eos->is_null()) {
      if (eos->is_array()) {
        for (const auto& x : *eos)
          if (!x.is_number_integer()) return std::nullopt;
      } else if (!eos->is_number_integer()) {
        return std::nullopt;
      }
    }
    auto q = doc.find("quantization");
    if (q == doc.end() || q->is_null()) return std::nullopt;
    LayerQuantizationTable table;
    table.defaultParameters = readQuant(*q, "quantization");
    static const char* reserved[] = {"group_size", "bits", "mode", "quant_method", "linear_class", "quantization_mode"};
    for (auto it = q->begin(); it != q->end(); ++it) {
      bool skip = false;
      for (const char* r : reserved) skip = skip || it.key() == r;
      if (skip) continue;
      if (it->is_boolean()) {
        if (!it->get<bool>()) table.rows[it.key()] = std::nullopt;
        continue;
      }
      table.rows[it.key()] = readQuant(*it, "quantization." + it.key());
    }
    return table;
  } catch (const ConfigError&) {
    return std::nullopt;
  }
}

void bound(const char* key, int value, int lo, int hi) {
  if (value < lo || value > hi)
    throw ConfigError(std::string("config.json: invalid value for key \"") + key + "\": " + std::to_string(value) + " is outside " +
                      std::to_string(lo) + "..." + std::to_string(hi));
}

}  // namespace

std::optional<QuantizationParameters> LayerQuantizationTable::lookup(const std::string& path) const {
  auto it = rows.find(path);
  if (it == rows.end()) return defaultParameters;
  return it->second;
}

CohereTranscribeConfig CohereTranscribeConfig::fromJson(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) throw ConfigError("config.json: data corrupted: the file is not valid JSON");
  if (!doc.is_object()) throw ConfigError("config.json: data corrupted: the document is not a JSON object");
  CohereTranscribeConfig c;
  const Json& mt = required(doc, "", "model_type");
  if (!mt.is_string()) mismatch("model_type", "a text");
  c.modelType = mt.get<std::string>();
  auto vs = doc.find("vocab_size");
  if (vs != doc.end() && !vs->is_null()) {
    c.vocabSize = integer(*vs, "vocab_size");
  } else {
    const Json& head = object(required(doc, "", "head"), "head");
    c.vocabSize = requiredInt(head, "head", "num_classes");
  }
  c.sampleRate = requiredInt(doc, "", "sample_rate");
  c.maxAudioClipS = requiredInt(doc, "", "max_audio_clip_s");
  const Json& enc = object(required(doc, "", "encoder"), "encoder");
  auto& e = c.encoder;
  e.dModel = requiredInt(enc, "encoder", "d_model");
  e.ffExpansionFactor = requiredInt(enc, "encoder", "ff_expansion_factor");
  e.nHeads = requiredInt(enc, "encoder", "n_heads");
  e.convKernelSize = requiredInt(enc, "encoder", "conv_kernel_size");
  e.nLayers = requiredInt(enc, "encoder", "n_layers");
  e.posEmbMaxLen = requiredInt(enc, "encoder", "pos_emb_max_len");
  e.subsamplingConvChannels = requiredInt(enc, "encoder", "subsampling_conv_channels");
  e.subsamplingFactor = requiredInt(enc, "encoder", "subsampling_factor");
  e.featIn = requiredInt(enc, "encoder", "feat_in");
  const Json& td = object(required(doc, "", "transf_decoder"), "transf_decoder");
  const Json& cd = object(required(td, "transf_decoder", "config_dict"), "transf_decoder.config_dict");
  auto& d = c.transfDecoder.configDict;
  const std::string at = "transf_decoder.config_dict";
  d.hiddenSize = requiredInt(cd, at, "hidden_size");
  d.innerSize = requiredInt(cd, at, "inner_size");
  d.numAttentionHeads = requiredInt(cd, at, "num_attention_heads");
  d.numLayers = requiredInt(cd, at, "num_layers");
  d.maxSequenceLength = requiredInt(cd, at, "max_sequence_length");
  c.perLayerQuantization = readLayerTable(doc);
  std::optional<QuantizationParameters> q1, q2;
  auto q = doc.find("quantization");
  if (q != doc.end() && !q->is_null()) q1 = readQuant(*q, "quantization");
  auto qc = doc.find("quantization_config");
  if (qc != doc.end() && !qc->is_null()) q2 = readQuant(*qc, "quantization_config");
  c.quantization = q1 ? q1 : q2;
  c.check();
  return c;
}

void CohereTranscribeConfig::check() const {
  if (sampleRate != 16000)
    throw ConfigError("config.json: invalid value for key \"sample_rate\": " + std::to_string(sampleRate) + " (the model takes 16000 samples per second)");
  bound("vocab_size", vocabSize, 1, 1 << 20);
  bound("max_audio_clip_s", maxAudioClipS, 1, 24 * 3600);
  const auto& e = encoder;
  bound("encoder.d_model", e.dModel, 2, 16384);
  bound("encoder.ff_expansion_factor", e.ffExpansionFactor, 1, 64);
  bound("encoder.n_heads", e.nHeads, 1, 256);
  bound("encoder.conv_kernel_size", e.convKernelSize, 1, 255);
  bound("encoder.n_layers", e.nLayers, 0, 512);
  bound("encoder.pos_emb_max_len", e.posEmbMaxLen, 1, 1 << 20);
  bound("encoder.subsampling_conv_channels", e.subsamplingConvChannels, 1, 16384);
  bound("encoder.subsampling_factor", e.subsamplingFactor, 1, 1024);
  bound("encoder.feat_in", e.featIn, 1, 4096);
  if (e.dModel % 2 != 0) throw ConfigError("config.json: invalid value for key \"encoder.d_model\": " + std::to_string(e.dModel) + " is not even");
  if (e.dModel % e.nHeads != 0)
    throw ConfigError("config.json: invalid value for key \"encoder.n_heads\": " + std::to_string(e.nHeads) + " heads do not divide d_model " + std::to_string(e.dModel));
  if (e.convKernelSize % 2 == 0)
    throw ConfigError("config.json: invalid value for key \"encoder.conv_kernel_size\": " + std::to_string(e.convKernelSize) + " is not odd");
  if ((e.featIn + 7) / 8 != e.featIn / e.subsamplingFactor)
    throw ConfigError("config.json: invalid value for key \"encoder.subsampling_factor\": " + std::to_string(e.subsamplingFactor) +
                      " does not match the three halvings of feat_in " + std::to_string(e.featIn));
  auto checkQuant = [](const QuantizationParameters& q, const std::string& key) {
    try {
      tensor::checkQuantParams(q);
    } catch (const tensor::Error& err) {
      throw ConfigError("config.json: invalid value for key \"" + key + "\": " + err.what());
    }
  };
  if (quantization) checkQuant(*quantization, "quantization");
  if (perLayerQuantization) {
    checkQuant(perLayerQuantization->defaultParameters, "quantization");
    for (const auto& [path, row] : perLayerQuantization->rows)
      if (row) checkQuant(*row, "quantization." + path);
  }
  const auto& d = decoder();
  bound("transf_decoder.config_dict.hidden_size", d.hiddenSize, 1, 16384);
  bound("transf_decoder.config_dict.inner_size", d.innerSize, 1, 65536);
  bound("transf_decoder.config_dict.num_attention_heads", d.numAttentionHeads, 1, 256);
  bound("transf_decoder.config_dict.num_layers", d.numLayers, 0, 512);
  bound("transf_decoder.config_dict.max_sequence_length", d.maxSequenceLength, 1, 1 << 16);
  // Tables computed from the sizes alone must stay reasonable whatever the file says.
  if (static_cast<int64_t>(d.maxSequenceLength) * d.hiddenSize > (int64_t{1} << 26))
    throw ConfigError("config.json: invalid value for key \"transf_decoder.config_dict.max_sequence_length\": a position table of " +
                      std::to_string(d.maxSequenceLength) + " x " + std::to_string(d.hiddenSize) + " is too large");
  if (2 * static_cast<int64_t>(e.posEmbMaxLen) * e.dModel > (int64_t{1} << 27))
    throw ConfigError("config.json: invalid value for key \"encoder.pos_emb_max_len\": a position table of " + std::to_string(e.posEmbMaxLen) +
                      " positions of width " + std::to_string(e.dModel) + " is too large");
  if (d.hiddenSize % d.numAttentionHeads != 0)
    throw ConfigError("config.json: invalid value for key \"transf_decoder.config_dict.num_attention_heads\": " + std::to_string(d.numAttentionHeads) +
                      " heads do not divide hidden_size " + std::to_string(d.hiddenSize));
}

}  // namespace cohere
