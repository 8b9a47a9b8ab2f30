// Speed and memory of the Cohere model at full size on this processor.
//
// Builds a model folder with the real checkpoint's dimensions (or those of a
// given "config.json") and seeded random weights, q4 and q8 (affine, groups
// of 64), loads it the way the engine does and times 5 s and 30 s takes (the
// median of three runs each).
//
//   CohereBench [--quant q4|q8] [--threads N] [--config config.json] [--keep DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "Cohere/CohereTranscribe.h"
#include "Cohere/CohereTranscribeAudio.h"
#include "Speech/Mel.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Tensor/Kernels.h"
#include "Tensor/ThreadPool.h"

namespace {

using tensor::Tensor;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

nlohmann::json fullConfig(int bits) {
  return {
      {"model_type", "cohere_asr"}, {"vocab_size", 16384}, {"sample_rate", 16000}, {"max_audio_clip_s", 35},
      {"encoder", {{"d_model", 1280}, {"ff_expansion_factor", 4}, {"n_heads", 8}, {"conv_kernel_size", 9}, {"n_layers", 48},
                   {"pos_emb_max_len", 5000}, {"subsampling_conv_channels", 256}, {"subsampling_factor", 8}, {"feat_in", 128}}},
      {"transf_decoder", {{"config_dict", {{"hidden_size", 1024}, {"inner_size", 4096}, {"num_attention_heads", 8}, {"num_layers", 8},
                                           {"max_sequence_length", 1024}}}}},
      {"quantization", {{"group_size", 64}, {"bits", bits}}},
  };
}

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

// Seeded random weights for every parameter of the model, packed where the model quantises.
void writeModel(const std::filesystem::path& dir, const nlohmann::json& config) {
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

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int run(const std::string& quant, int threads, const std::optional<std::string>& configPath, const std::filesystem::path& dir) {
  tensor::ThreadPool::setThreads(threads);
  nlohmann::json config = fullConfig(quant == "q8" ? 8 : 4);
  if (configPath) {
    std::ifstream f(*configPath);
    nlohmann::json given = nlohmann::json::parse(f);
    for (auto it = given.begin(); it != given.end(); ++it) config[it.key()] = it.value();
    config["quantization"] = {{"group_size", 64}, {"bits", quant == "q8" ? 8 : 4}};
  }
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::printf("%s, %d threads, AVX2+FMA %s, AVX-512 %s, AVX-512 BF16 %s\n", quant.c_str(), threads, yes(tensor::kernels::cpuHasAvx2Fma()),
              yes(tensor::kernels::cpuHasAvx512()), yes(tensor::kernels::detail::cpuHasAvx512Bf16()));
  if (!std::filesystem::exists(dir / "model.safetensors")) {
    const double t0 = now();
    writeModel(dir, config);
    std::printf("  wrote the model folder in %.1f s\n", now() - t0);
  }
  // Drop the writer's pages from the peak, then load as the engine does.
  resetPeak();
  const double t0 = now();
  auto model = cohere::CohereTranscribeModel::fromDirectory(dir);
  const double loaded = now();
  speech::GenerationParameters warm;
  warm.maxTokens = 2;
  model->generate(speechLike(16000), warm);
  const double warmed = now();
  std::printf("  load %.2f s, warm-up %.2f s (together %.2f s)\n", loaded - t0, warmed - loaded, warmed - t0);
  const auto& cfg = model->config;
  const Tensor filters = speech::melFilters(16000, 512, cfg.encoder.featIn, 0, 8000);
  // The median of a few runs: other programs on the machine make single runs noisy.
  constexpr int kRuns = 3;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (int seconds : {5, 30}) {
    const auto audio = speechLike(static_cast<size_t>(seconds) * 16000);
    std::vector<double> totals, encoders, perTokens;
    int tokens = 0;
    for (int run = 0; run < kRuns; ++run) {
      const double e0 = now();
      const Tensor features = cohere::CohereTranscribeAudio::computeFeatures(audio, filters, 512, 400, 160);
      auto encoded = model->encoder(features);
      encoders.push_back(now() - e0);
      speech::GenerationParameters p;
      p.maxTokens = seconds == 5 ? 15 : 100;
      const double g0 = now();
      auto out = model->generate(audio, p);
      totals.push_back(now() - g0);
      perTokens.push_back(out.generationTps > 0 ? 1000.0 / out.generationTps : 0);
      tokens = out.generationTokens;
    }
    const double total = median(totals);
    std::printf("  %2d s of audio: %.2f s (real-time factor %.3f; runs %.2f to %.2f s), encoder %.2f s, %d tokens at %.2f ms per token\n",
                seconds, total, total / seconds, *std::min_element(totals.begin(), totals.end()),
                *std::max_element(totals.begin(), totals.end()), median(encoders), tokens, median(perTokens));
  }
  std::printf("  peak resident memory %.2f GB\n", cohere::peakResidentBytes() / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> quants = {"q4", "q8"};
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  std::optional<std::string> config;
  std::optional<std::filesystem::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--quant") quants = {v};
    else if (a == "--threads") threads = std::max(1, std::atoi(v.c_str()));
    else if (a == "--config") config = v;
    else if (a == "--keep") keep = v;
  }
  for (const auto& q : quants) {
    const auto dir = keep ? *keep / q : std::filesystem::temp_directory_path() / ("murmelo-cohere-bench-" + q);
    std::fflush(stdout);
    // Each size in its own process, so that one's memory does not count for the other.
    const pid_t pid = fork();
    if (pid == 0) {
      const int rc = run(q, threads, config, dir);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!keep) std::filesystem::remove_all(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
