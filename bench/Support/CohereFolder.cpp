/*
 * Builds a model folder from a configuration: config.json, a tiny tokenizer and seeded random
 * weights in model.safetensors. The model is constructed from the same JSON that is written out,
 * and its parameter list decides the names and shapes stored. Each parameter goes either into
 * packed words with scales and biases or into a plain BF16 tensor, and the collected map is
 * written at the end.
 */
#include "CohereFolder.h"

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "Cohere/CohereTranscribe.h"
#include "RandomWeights.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Tensor/Safetensors.h"

namespace bench {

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
  // Used only to collect the paths the model offers for quantising; returning nullopt chooses no
  // parameters for any of them.
  model.quantize([&](const std::string& path, tensor::Module&) -> std::optional<tensor::QuantParams> {
    quantizable.insert(path);
    return std::nullopt;
  });
  // The configuration must carry a quantization block, since it is read here without a check.
  const int bits = cfg.quantization->bits, group = cfg.quantization->groupSize;
  tensor::TensorMap w;
  uint64_t seed = 1;
  for (const auto& p : model.parameterList()) {
    const std::string base = p.name.size() > 7 ? p.name.substr(0, p.name.size() - 7) : "";
    // A generator of its own per parameter makes its values depend on its place in the list, not
    // on how many numbers earlier ones drew.
    Rng rng{0x9e3779b97f4a7c15ull * ++seed};
    // The columns must divide by the group, as each row stores one scale and bias per group: 1280
    // columns in groups of 64 give 20.
    if (quantizable.count(base) && p.name.compare(p.name.size() - 7, 7, ".weight") == 0 && p.shape[1] % group == 0) {
      writePackedWeight(w, p.name, base, p.shape[0], p.shape[1], bits, group, tensor::DType::BF16, rng);
      continue;
    }
    // Norm weights and running variances become ones; a random normal could make a variance
    // negative.
    const bool ones = p.name.find("norm") != std::string::npos && p.name.compare(p.name.size() - 7, 7, ".weight") == 0;
    const bool var = p.name.find("running_var") != std::string::npos;
    w[p.name] = randomTensor(p.shape, tensor::DType::BF16, ones || var, rng);
  }
  tensor::writeSafetensors(dir / "model.safetensors", w);
}

}  // namespace bench
