#include "CohereFolder.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "Cohere/CohereTranscribe.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Tensor/Safetensors.h"

namespace bench {

using tensor::Tensor;

namespace {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  float normal() {  // sum of uniforms: close enough for weights
    float a = 0;
    for (int i = 0; i < 4; ++i) a += static_cast<float>(next() >> 40) / static_cast<float>(1 << 24);
    return (a - 2.0f) * 1.7320508f;
  }
};

}  // namespace

nlohmann::json cohereConfig(int bits) {
  return {
      {"model_type", "cohere_asr"}, {"vocab_size", 16384}, {"sample_rate", 16000}, {"max_audio_clip_s", 35},
      {"encoder", {{"d_model", 1280}, {"ff_expansion_factor", 4}, {"n_heads", 8}, {"conv_kernel_size", 9}, {"n_layers", 48},
                   {"pos_emb_max_len", 5000}, {"subsampling_conv_channels", 256}, {"subsampling_factor", 8}, {"feat_in", 128}}},
      {"transf_decoder", {{"config_dict", {{"hidden_size", 1024}, {"inner_size", 4096}, {"num_attention_heads", 8}, {"num_layers", 8},
                                           {"max_sequence_length", 1024}}}}},
      {"quantization", {{"group_size", 64}, {"bits", bits}}},
  };
}

// Seeded random weights for every parameter of the model, packed where the model quantises.
void writeCohereFolder(const std::filesystem::path& dir, const nlohmann::json& config) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << config.dump(2);
  testing_support::cohere::writeTinyTokenizer(dir);
  auto cfg = cohere::CohereTranscribeConfig::fromJson(config.dump());
  cohere::CohereTranscribeModel model(cfg);
  std::set<std::string> quantizable;
  model.quantize([&](const std::string& path, tensor::Module&) -> std::optional<tensor::QuantParams> {
    quantizable.insert(path);
    return std::nullopt;
  });
  const int bits = cfg.quantization->bits, group = cfg.quantization->groupSize;
  tensor::TensorMap w;
  uint64_t seed = 1;
  for (const auto& p : model.parameterList()) {
    const std::string base = p.name.size() > 7 ? p.name.substr(0, p.name.size() - 7) : "";
    Rng rng{0x9e3779b97f4a7c15ull * ++seed};
    if (quantizable.count(base) && p.name.compare(p.name.size() - 7, 7, ".weight") == 0 && p.shape[1] % group == 0) {
      const int64_t rows = p.shape[0], cols = p.shape[1];
      Tensor packed({rows, cols * bits / 32}, tensor::DType::U32);
      auto* words = packed.data<uint32_t>();
      for (int64_t i = 0; i < packed.size(); ++i) words[i] = static_cast<uint32_t>(rng.next());
      Tensor scales({rows, cols / group}, tensor::DType::BF16), biases({rows, cols / group}, tensor::DType::BF16);
      const float levels = static_cast<float>((1 << bits) - 1);
      const float scale = 2.0f * std::sqrt(3.0f / static_cast<float>(cols)) / levels;
      for (int64_t i = 0; i < scales.size(); ++i) {
        scales.data<uint16_t>()[i] = tensor::floatToBf16(scale);
        biases.data<uint16_t>()[i] = tensor::floatToBf16(-scale * levels / 2);
      }
      w[p.name] = packed;
      w[base + ".scales"] = scales;
      w[base + ".biases"] = biases;
      continue;
    }
    Tensor t(p.shape, tensor::DType::BF16);
    const bool ones = p.name.find("norm") != std::string::npos && p.name.compare(p.name.size() - 7, 7, ".weight") == 0;
    const bool var = p.name.find("running_var") != std::string::npos;
    const float fan = p.shape.size() > 1 ? static_cast<float>(t.size() / p.shape[0]) : 1.0f;
    for (int64_t i = 0; i < t.size(); ++i) {
      float v = ones || var ? 1.0f : (p.shape.size() > 1 ? rng.normal() / std::sqrt(fan) : 0.01f * rng.normal());
      t.data<uint16_t>()[i] = tensor::floatToBf16(v);
    }
    w[p.name] = t;
  }
  tensor::writeSafetensors(dir / "model.safetensors", w);
}

std::vector<float> speechLike(size_t n) {
  std::vector<float> x(n);
  Rng rng{12345};
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.1f * std::sin(0.02f * static_cast<float>(i) * (1.0f + 0.3f * std::sin(1e-4f * static_cast<float>(i)))) + 0.01f * rng.normal();
  return x;
}

}  // namespace bench
