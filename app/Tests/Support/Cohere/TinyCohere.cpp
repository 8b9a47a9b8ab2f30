/*
 * Builds a complete small model folder from a seeded generator. The JSON configuration sets the
 * sizes, and a real model is constructed from it just to learn parameter names and shapes, so the
 * weights follow whatever the model class declares. Writing then runs in a fixed order: float
 * weights, quantising or conversion to the float type, renaming to the checkpoint scheme, the
 * test's own edits, and the safetensors file. The vocabulary size comes from the tiny tokenizer,
 * which ties the two halves of the folder together.
 */
#include "Support/Cohere/TinyCohere.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "Cohere/CohereTranscribe.h"
#include "Support/Cohere/TinySentencePiece.h"

namespace testing_support::cohere {

using tensor::Tensor;
using tensor::TensorMap;

namespace {

// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the suffix.
bool endsWith(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0; }
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The source must be F32, since its values are read as floats. A target other than F32 or F16 gets
// bf16 bits, so this must not be asked for an integer type.
Tensor inType(const Tensor& f32, tensor::DType type) {
  if (type == tensor::DType::F32) return f32;
  Tensor out(f32.shape(), type);
  for (int64_t i = 0; i < f32.size(); ++i)
    out.data<uint16_t>()[i] = type == tensor::DType::F16 ? tensor::floatToHalf(f32.f32()[i]) : tensor::floatToBf16(f32.f32()[i]);
  return out;
}

// Rows [r0, r0 + n) of a 2-D tensor of any type.
Tensor rows(const Tensor& t, int64_t r0, int64_t n) {
  tensor::Shape shape = t.shape();
  shape[0] = n;
  Tensor out(shape, t.dtype());
  // Working in whole bytes per row lets the same copy serve float and packed quantised tensors.
  // Rows are contiguous because the first axis varies slowest.
  const size_t rowBytes = t.bytes() / static_cast<size_t>(t.dim(0));
  std::memcpy(out.mutableRaw(), static_cast<const unsigned char*>(t.raw()) + static_cast<size_t>(r0) * rowBytes, rowBytes * static_cast<size_t>(n));
  return out;
}

// The values pass through F32 and back to the tensor's own type. A half or bf16 value is exact in
// F32, so the detour loses nothing.
Tensor channelsFirst(const Tensor& t) {  // [out, kH, kW, in] -> [out, in, kH, kW]
  const int64_t O = t.dim(0), H = t.dim(1), W = t.dim(2), I = t.dim(3);
  Tensor f = t.toF32();
  Tensor out({O, I, H, W});
  for (int64_t o = 0; o < O; ++o)
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x)
        for (int64_t i = 0; i < I; ++i) out.f32()[((o * I + i) * H + y) * W + x] = f.f32()[((o * H + y) * W + x) * I + i];
  return inType(out, t.dtype());
}

// The prefix step must come first, because the convolution step looks for the new prefix. For
// example "encoder.subsampling.conv0.weight" becomes "encoder.pre_encode.conv0.weight" and then
// "encoder.pre_encode.conv.0.weight". A name that matches no rule comes back unchanged.
std::string checkpointName(const std::string& name) {
  static const std::pair<const char*, const char*> prefixes[] = {
      {"encoder.subsampling.", "encoder.pre_encode."}, {"bridge_proj.", "encoder_decoder_proj."}, {"lm_head.", "log_softmax.mlp.layer0."},
      {"decoder.embedding.", "transf_decoder._embedding."}, {"decoder.core.", "transf_decoder._decoder."}};
  std::string n = name;
  for (const auto& [from, to] : prefixes)
    if (startsWith(n, from)) {
      n = to + n.substr(std::strlen(from));
      // At most one prefix is swapped, so a replaced name is not matched again.
      break;
    }
  for (const char* c : {"0", "2", "3", "5", "6"}) n = replaceFirst(n, std::string("encoder.pre_encode.conv") + c + ".", std::string("encoder.pre_encode.conv.") + c + ".");
  n = replaceFirst(n, "self_attn.out_proj.", "self_attn.linear_out.");
  n = replaceFirst(n, "self_attn.pos_proj.", "self_attn.linear_pos.");
  n = replaceFirst(n, "first_sub_layer.out_proj.", "first_sub_layer.out_projection.");
  n = replaceFirst(n, "second_sub_layer.out_proj.", "second_sub_layer.out_projection.");
  return n;
}

}  // namespace

std::string tinyConfigJson(const TinyOptions& o) {
  nlohmann::json doc = {
      {"model_type", "cohere_asr"},
      {"vocab_size", static_cast<int>(tinyPieces().size())},
      {"sample_rate", 16000},
      {"max_audio_clip_s", 35},
      {"encoder", {{"d_model", o.encoderWidth}, {"ff_expansion_factor", 2}, {"n_heads", 2}, {"conv_kernel_size", 5}, {"n_layers", 2},
                   {"pos_emb_max_len", 20}, {"subsampling_conv_channels", 4}, {"subsampling_factor", 8}, {"feat_in", 16}}},
      {"transf_decoder", {{"config_dict", {{"hidden_size", 32}, {"inner_size", 64}, {"num_attention_heads", 2}, {"num_layers", 2},
                                           {"max_sequence_length", o.maxSequenceLength}}}}},
  };
  // The same settings go under both keys, so a reader of either one finds them.
  if (o.quant) {
    doc["quantization"] = {{"group_size", o.quant->groupSize}, {"bits", o.quant->bits}, {"mode", tensor::quantModeName(o.quant->mode)}};
    doc["quantization_config"] = doc["quantization"];
  }
  std::string text = doc.dump(2);
  // The edit runs on the finished text, so a test can change any key or even leave invalid JSON.
  return o.editConfig ? o.editConfig(text) : text;
}

TensorMap tinyModelWeights(const TinyOptions& o) {
  // Weights are built from the float configuration without the test's edit. A configuration
  // altered on purpose therefore affects config.json but not the shapes made here.
  TinyOptions plain = o;
  plain.editConfig = nullptr;
  plain.quant.reset();
  auto config = ::cohere::CohereTranscribeConfig::fromJson(tinyConfigJson(plain));
  ::cohere::CohereTranscribeModel model(config);
  // One generator runs through all parameters in list order, so adding or reordering a parameter
  // changes the values of those after it, even with the same seed.
  std::mt19937 gen(o.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  TensorMap w;
  for (const auto& p : model.parameterList()) {
    Tensor t(p.shape);
    const bool norm = endsWith(p.name, "norm.weight") || endsWith(p.name, "norm_1.weight") || endsWith(p.name, "norm_2.weight") ||
                      endsWith(p.name, "norm_3.weight") || endsWith(p.name, "norm_feed_forward1.weight") ||
                      endsWith(p.name, "norm_feed_forward2.weight") || endsWith(p.name, "norm_self_att.weight") ||
                      endsWith(p.name, "norm_conv.weight") || endsWith(p.name, "norm_out.weight") || endsWith(p.name, "batch_norm.weight");
    for (int64_t i = 0; i < t.size(); ++i) {
      float v = normal(gen);
      // Norm scales stay near 1 and running variances are at least 0.5, which keeps normalised
      // activations in a sensible range and the variance positive. Other values are shrunk to a
      // deviation of 0.3.
      if (norm) v = 1.0f + 0.1f * v;
      else if (endsWith(p.name, "running_var")) v = 0.5f + 0.25f * std::fabs(v);
      else v *= 0.3f;
      t.f32()[i] = v;
    }
    w[p.name] = t;
  }
  // With a zero head matrix the logits equal the bias whatever the audio. The chosen token gets 10
  // and the other 334 of the 335 pieces get 0, about 0.985 after a softmax. The token must be a
  // valid id, as it indexes the bias directly.
  if (o.oneHotToken) {
    Tensor& head = w.at("lm_head.weight");
    std::fill(head.f32(), head.f32() + head.size(), 0.0f);
    Tensor& bias = w.at("lm_head.bias");
    std::fill(bias.f32(), bias.f32() + bias.size(), 0.0f);
    bias.f32()[*o.oneHotToken] = 10.0f;
  }
  return w;
}

void writeTinyCohere(const std::filesystem::path& dir, const TinyOptions& o) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << tinyConfigJson(o);
  writeTinyTokenizer(dir);
  TensorMap model = tinyModelWeights(o);
  // Which parameters belong to quantisable layers (linear and embedding).
  std::set<std::string> quantizable;
  if (o.quant) {
    TinyOptions plain = o;
    plain.editConfig = nullptr;
    plain.quant.reset();
    auto config = ::cohere::CohereTranscribeConfig::fromJson(tinyConfigJson(plain));
    ::cohere::CohereTranscribeModel m(config);
    // The callback records each path it is offered and returns no parameters. This model serves
    // only to collect the names; the weights are quantised separately below.
    m.quantize([&](const std::string& path, tensor::Module&) -> std::optional<tensor::QuantParams> {
      quantizable.insert(path);
      return std::nullopt;
    });
  }
  TensorMap out;
  for (auto& [name, t] : model) {
    // Seven is the length of ".weight". Other names give an empty base and so stay float.
    const std::string base = endsWith(name, ".weight") ? name.substr(0, name.size() - 7) : "";
    // Groups run along the second axis, so a width that the group size does not divide stays
    // float: 32 columns with groups of 64 leave a remainder of 32. The set lookup comes before
    // dim(1), which keeps one-dimensional tensors away from it.
    if (o.quant && !base.empty() && quantizable.count(base) && t.dim(1) % o.quant->groupSize == 0) {
      auto q = tensor::quantize(t, *o.quant, o.floatType);
      out[name] = q.weight;
      out[base + ".scales"] = q.scales;
      if (q.biases.defined()) out[base + ".biases"] = q.biases;
    } else {
      out[name] = inType(t, o.floatType);
    }
  }
  std::map<std::string, tensor::RawEntry> raw;
  // Renaming follows quantising so that scales and biases are renamed and split along with their
  // weights.
  if (o.checkpointNames) {
    TensorMap renamed;
    for (auto& [name, t] : out) {
      Tensor v = t;
      if (startsWith(name, "encoder.subsampling.conv") && endsWith(name, ".weight")) v = channelsFirst(t);
      // A reshape is enough here because one axis has length 1: the depthwise kernel goes from
      // [out, k, 1] to [out, 1, k], and the pointwise one from [out, 1, in] to [out, in, 1]. No
      // element changes its place in memory.
      if (endsWith(name, ".weight") && t.ndim() == 3 && name.find(".conv.") != std::string::npos) {
        if (name.find("depthwise_conv") != std::string::npos) v = t.reshaped({t.dim(0), 1, t.dim(1)});
        else v = t.reshaped({t.dim(0), t.dim(2), 1});
      }
      // The joint projection stacks query, key and value by rows, so 96 rows split into blocks
      // starting at 0, 32 and 64. The suffix starts after the ten characters of ".qkv_proj.",
      // which carries "weight", "bias" or "scales" over to each part.
      const size_t qkv = name.find(".qkv_proj.");
      if (qkv != std::string::npos) {
        const std::string prefix = name.substr(0, qkv), suffix = name.substr(qkv + 10);
        const bool decoderSide = startsWith(name, "decoder.");
        const char* parts[3][2] = {{".linear_q.", ".query_net."}, {".linear_k.", ".key_net."}, {".linear_v.", ".value_net."}};
        const int64_t third = v.dim(0) / 3;
        for (int i = 0; i < 3; ++i)
          renamed[checkpointName(prefix + parts[i][decoderSide ? 1 : 0] + suffix)] = rows(v, i * third, third);
        // The joint tensor itself is left out; only its three parts are written.
        continue;
      }
      renamed[checkpointName(name)] = v;
    }
    // Tensors the loader drops without a word.
    renamed["preprocessor.featurizer.fb"] = Tensor({1, 4});
    // Batch-norm step counters, as training frameworks write them: one 64-bit integer each.
    raw["encoder.pre_encode.conv.0.num_batches_tracked"] = {"I64", {}, std::string(8, '\0')};
    // The explicit length of 8 is needed because the literal contains zero bytes, at which a plain
    // C string would end.
    raw["encoder.layers.0.conv.batch_norm.num_batches_tracked"] = {"I64", {}, std::string("\x10\x27\0\0\0\0\0\0", 8)};
    renamed["transf_decoder._embedding.position_embedding.pos_enc"] = Tensor({24, 32});
    out = std::move(renamed);
  }
  // The edit sees the final names and types, including quantised parts. Raw entries are merged
  // after it, and one from the options replaces a step counter of the same name.
  if (o.edit) o.edit(out);
  for (const auto& [name, e] : o.raw) raw[name] = e;
  tensor::writeSafetensors(dir / "model.safetensors", out, {}, raw);
}

}  // namespace testing_support::cohere
