// Speed and memory of the Cohere model at full size on this processor.
//
// Builds a model folder with the real checkpoint's dimensions (or those of a
// given "config.json") and seeded random weights, q4 and q8 (affine, groups
// of 64), loads it the way the engine does and times 5 s and 30 s takes (the
// median of three runs each), with all threads and with two, and prints the
// figures in one table.
//
//   CohereBench [--quant q4|q8] [--threads N] [--takes 5|30] [--path fast|avx2|avx2vnni|avx512|bf16|avx512vnni] [--config config.json] [--keep DIR] [--profile | --profile-decoder]
//
// With --profile it times the encoder's blocks and a decoding step's parts one
// by one instead; --profile-decoder times only the decoding step.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "Cohere/CohereTranscribe.h"
#include "Cohere/CohereTranscribeAudio.h"
#include "Speech/Mel.h"
#include "../Support/CohereFolder.h"
#include "../Support/KernelPath.h"
#include "../Support/Measure.h"
#include "Tensor/Kernels.h"
#include "Tensor/ThreadPool.h"

namespace {

using tensor::Tensor;

volatile int benchmark_sink = 0;

// The take lengths timed (--takes 5 times the short one alone, for quick comparisons).
std::vector<int> takeSeconds = {5, 30};

using bench::loadAverage;
using bench::median;
using bench::now;
using bench::resetPeak;

// What one process measures of one size at one thread count.
struct Figures {
  double load = 0, warm = 0;
  double take5 = 0, encoder5 = 0, token5 = 0;
  double take30 = 0, encoder30 = 0, token30 = 0;
  double min30 = 0, max30 = 0;
  double peak = 0;  // GB
  int tokens5 = 0, tokens30 = 0;
};

nlohmann::json configFor(const std::string& quant, const std::optional<std::string>& configPath) {
  nlohmann::json config = bench::cohereConfig(quant == "q8" ? 8 : 4);
  if (configPath) {
    std::ifstream f(*configPath);
    nlohmann::json given = nlohmann::json::parse(f);
    for (auto it = given.begin(); it != given.end(); ++it) config[it.key()] = it.value();
    config["quantization"] = {{"group_size", 64}, {"bits", quant == "q8" ? 8 : 4}};
  }
  return config;
}

Figures measure(int threads, const std::filesystem::path& dir) {
  tensor::ThreadPool::setThreads(threads);
  Figures f;
  // Drop the writer's pages from the peak, then load as the engine does.
  resetPeak();
  const double t0 = now();
  auto model = cohere::CohereTranscribeModel::fromDirectory(dir);
  const double loaded = now();
  speech::GenerationParameters warm;
  warm.maxTokens = 2;
  model->generate(bench::speechLike(16000), warm);
  f.load = loaded - t0;
  f.warm = now() - loaded;
  const auto& cfg = model->config;
  const Tensor filters = speech::melFilters(16000, 512, cfg.encoder.featIn, 0, 8000);
  // The median of a few runs: other programs on the machine make single runs noisy.
  constexpr int kRuns = 3;
  for (int seconds : takeSeconds) {
    const auto audio = bench::speechLike(static_cast<size_t>(seconds) * 16000);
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
    if (seconds == 5) {
      f.take5 = median(totals), f.encoder5 = median(encoders), f.token5 = median(perTokens), f.tokens5 = tokens;
    } else {
      f.take30 = median(totals), f.encoder30 = median(encoders), f.token30 = median(perTokens), f.tokens30 = tokens;
      f.min30 = *std::min_element(totals.begin(), totals.end());
      f.max30 = *std::max_element(totals.begin(), totals.end());
    }
  }
  f.peak = cohere::peakResidentBytes() / 1e9;
  return f;
}

// Where the encoder's time goes: every layer's blocks run one by one, as the
// layer runs them, each timed; the sums over the layers, per take length.
// With one thread the times are the thread's processor time, which other
// programs on a busy machine do not stretch.
void profileEncoder(int threads, const std::filesystem::path& dir) {
  tensor::ThreadPool::setThreads(threads);
  auto now = [threads] {
    if (threads > 1) return ::now();
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  auto model = cohere::CohereTranscribeModel::fromDirectory(dir);
  const auto& enc = model->encoder;
  const Tensor filters = speech::melFilters(16000, 512, enc.subsampling.featIn, 0, 8000);
  model->encoder(cohere::CohereTranscribeAudio::computeFeatures(bench::speechLike(16000), filters, 512, 400, 160));
  namespace k = tensor::kernels;
  for (int seconds : {5, 30}) {
    const auto audio = bench::speechLike(static_cast<size_t>(seconds) * 16000);
    bench::Parts parts;
    parts.clock = now;
    auto& spent = parts.spent;
    auto& madds = parts.work;
    auto& order = parts.order;
    auto timed = [&](const std::string& name, double work, auto&& f) { parts.time(name, work, f); };
    constexpr int kRuns = 3;
    double features = 0;
    int64_t T = 0;
    for (int run = 0; run < kRuns; ++run) {
      const double f0 = now();
      const Tensor feats = cohere::CohereTranscribeAudio::computeFeatures(audio, filters, 512, 400, 160);
      features += now() - f0;
      std::pair<Tensor, int32_t> sub;
      timed("subsampling", 0, [&] { sub = enc.subsampling(feats, static_cast<int32_t>(feats.dim(2))); });
      Tensor& xt = sub.first;
      T = xt.dim(1);
      const int64_t D = xt.dim(2);
      const cohere::RelPositions pos = enc.positionalEncoding.positions(T);
      for (const auto& layer : enc.layers) {
        const auto& L = *layer;
        float* x = xt.f32();
        tensor::Scratch n(static_cast<size_t>(T * D)), b(static_cast<size_t>(T * D));
        // As the layer runs them: each residual sum with the normalisation after it.
        auto feedForward = [&](const std::string& name, const cohere::ConformerFeedForward& ff) {
          const int64_t F = ff.linear1.outFeatures();
          tensor::Scratch mid(static_cast<size_t>(T * F));
          timed(name + " linear1 + silu", static_cast<double>(T * D * F), [&] { ff.linear1.forwardThenSilu(n.data(), T, mid.data()); });
          timed(name + " linear2", static_cast<double>(T * D * F), [&] { ff.linear2.forward(mid.data(), T, b.data()); });
        };
        timed("norms and residuals", 0, [&] { L.normFeedForward1.forward(x, T, n.data()); });
        feedForward("ff1", L.feedForward1);
        timed("norms and residuals", 0, [&] { L.normSelfAtt.addThenForward(x, b.data(), 0.5f, T, n.data()); });
        {
          const auto& A = L.selfAttn;
          const int64_t P = 2 * T - 1;
          tensor::Scratch qkv(static_cast<size_t>(T * 3 * D)), p(static_cast<size_t>(P * D)), o(static_cast<size_t>(T * D));
          timed("attention qkv", static_cast<double>(T * D * 3 * D), [&] { A.qkvProj.forward(n.data(), T, qkv.data()); });
          // The work counted is the whole table's product, so that the rate shows what the two halves save.
          timed("attention pos", static_cast<double>(P * D * D), [&] { A.projectPositions(pos, T, p.data()); });
          timed("attention out", static_cast<double>(T * D * D), [&] { A.outProj.forward(n.data(), T, o.data()); });
          // The whole attention once more: what it costs beyond its three products is the heads' part.
          timed("attention (whole)", 0, [&] { A(n.data(), T, pos, nullptr, b.data()); });
        }
        timed("norms and residuals", 0, [&] { L.normConv.addThenForward(x, b.data(), 1.0f, T, n.data()); });
        {
          const auto& C = L.conv;
          tensor::Scratch wide(static_cast<size_t>(T * 2 * D)), gated(static_cast<size_t>(T * D)), dw(static_cast<size_t>(T * D));
          timed("conv pointwise1", static_cast<double>(T * D * 2 * D), [&] { C.pointwiseConv1.forward(n.data(), T, wide.data()); });
          timed("conv glu", 0, [&] { k::glu(wide.data(), T, D, gated.data()); });
          timed("conv depthwise", 0, [&] { C.depthwiseConv.forward(gated.data(), T, dw.data()); });
          timed("conv batchnorm+silu", 0, [&] {
            C.batchNorm.forward(dw.data(), T);
            k::silu(dw.data(), T * D);
          });
          timed("conv pointwise2", static_cast<double>(T * D * D), [&] { C.pointwiseConv2.forward(dw.data(), T, b.data()); });
        }
        timed("norms and residuals", 0, [&] { L.normFeedForward2.addThenForward(x, b.data(), 1.0f, T, n.data()); });
        feedForward("ff2", L.feedForward2);
        timed("norms and residuals", 0, [&] { L.normOut.addThenForward(x, b.data(), 0.5f, T, x); });
      }
    }
    const double qkvPosOut = spent["attention qkv"] + spent["attention pos"] + spent["attention out"];
    spent["attention heads (whole - products)"] = spent["attention (whole)"] - qkvPosOut;
    order.push_back("attention heads (whole - products)");
    // The whole attention ran besides its products: only its heads' part counts.
    double total = features;
    for (const auto& [name, t] : spent)
      if (name != "attention (whole)") total += t;
    std::printf("\n%d s take, %lld frames after subsampling, %d threads (%s), load average %s (means of %d runs)\n", seconds,
                static_cast<long long>(T), threads, threads > 1 ? "wall time" : "processor time", loadAverage().c_str(), kRuns);
    std::printf("  %-36s %9s %6s %9s %10s\n", "block (all layers)", "ms", "share", "ms/layer", "G madd/s");
    std::printf("  %-36s %9.1f %5.1f%%\n", "features (mel)", 1000 * features / kRuns, 100 * features / total);
    for (const auto& name : order) {
      if (name == "attention (whole)") continue;
      const double t = spent[name] / kRuns;
      std::printf("  %-36s %9.1f %5.1f%% %9.2f", name.c_str(), 1000 * t, 100 * spent[name] / total,
                  name == "subsampling" ? 0.0 : 1000 * t / static_cast<double>(enc.layers.size()));
      if (madds[name] > 0) std::printf(" %10.0f", madds[name] / spent[name] / 1e9);
      std::printf("\n");
    }
    std::printf("  %-36s %9.1f\n", "total", 1000 * total / kRuns);
  }
}

// Where a decoding step's time goes: the decoder's layers run one by one as
// the decoder runs them, each part timed, and each product timed once more on
// its own (the sub-layers' remainders are their heads, copies and hand-offs).
// The second run finds its weights in the caches the first filled, so the
// remainders also hold what a product loses to weights coming from memory;
// TensorBench's decodingStep times the products from memory alone.
void profileDecoder(int threads, const std::filesystem::path& dir) {
  tensor::ThreadPool::setThreads(threads);
  auto model = cohere::CohereTranscribeModel::fromDirectory(dir);
  namespace k = tensor::kernels;
  speech::GenerationParameters warm;
  warm.maxTokens = 2;
  model->generate(bench::speechLike(16000), warm);
  const auto& core = model->decoder.core;
  for (int seconds : {5, 30}) {
    speech::GenerationParameters p;
    auto ctx = model->encodeAndPrefill(bench::speechLike(static_cast<size_t>(seconds) * 16000), p);
    bench::Parts parts;
    auto& spent = parts.spent;
    auto timed = [&](const std::string& name, auto&& f) { parts.time(name, 0, f); };
    constexpr int kSteps = 40;
    const int64_t H = core.finalLayerNorm.weight.shape[0];
    std::vector<float> logits(static_cast<size_t>(model->lmHead.outFeatures()));
    double whole = 0;
    for (int step = 0; step < kSteps; ++step) {
      const double s0 = now();
      const int32_t pos = ctx.promptLength + step;
      Tensor x;
      timed("embedding", [&] { x = model->decoder.embedding({static_cast<int32_t>(100 + step)}, {pos}); });
      Tensor normed({1, 1, H});
      auto& cache = *ctx.cache;
      for (size_t i = 0; i < core.layers.size(); ++i) {
        const auto& L = *core.layers[i];
        auto& c = cache.layers[i];
        timed("norms and residuals", [&] { L.layerNorm1.forward(x.f32(), 1, normed.f32()); });
        std::pair<Tensor, cohere::CohereTranscribeDecoderLayerKVCache> a;
        timed("self-attention (whole)", [&] { a = L.firstSubLayer(normed, nullptr, nullptr, std::move(c), false); });
        std::vector<float> scratch(static_cast<size_t>(4 * H));
        timed("self qkv product", [&] { L.firstSubLayer.qkvProj.forward(normed.f32(), 1, scratch.data()); });
        timed("self out product", [&] { L.firstSubLayer.outProj.forward(normed.f32(), 1, scratch.data()); });
        timed("norms and residuals", [&] {
          k::add(x.f32(), a.first.f32(), H);
          L.layerNorm2.forward(x.f32(), 1, normed.f32());
        });
        std::pair<Tensor, cohere::CohereTranscribeDecoderLayerKVCache> b;
        timed("cross-attention (whole)", [&] { b = L.secondSubLayer(normed, &ctx.adapterOut, nullptr, std::move(a.second), true); });
        timed("cross q product", [&] { L.secondSubLayer.qkvProj.forward(normed.f32(), 1, scratch.data(), 0, H); });
        timed("cross out product", [&] { L.secondSubLayer.outProj.forward(normed.f32(), 1, scratch.data()); });
        timed("norms and residuals", [&] {
          k::add(x.f32(), b.first.f32(), H);
          L.layerNorm3.forward(x.f32(), 1, normed.f32());
        });
        Tensor f;
        timed("feed-forward (whole)", [&] { f = L.thirdSubLayer(normed); });
        std::vector<float> mid(static_cast<size_t>(L.thirdSubLayer.denseIn.outFeatures()));
        timed("ff in product", [&] { L.thirdSubLayer.denseIn.forward(normed.f32(), 1, mid.data()); });
        timed("ff out product", [&] { L.thirdSubLayer.denseOut.forward(mid.data(), 1, scratch.data()); });
        timed("norms and residuals", [&] { k::add(x.f32(), f.f32(), H); });
        c = std::move(b.second);
      }
      Tensor out({1, 1, H});
      timed("final norm", [&] { core.finalLayerNorm.forward(x.f32(), 1, out.f32()); });
      timed("logits product", [&] { model->lmHead.forward(out.f32(), 1, logits.data()); });
      timed("argmax", [&] { benchmark_sink = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin()); });
      whole += now() - s0;
    }
    // The products ran twice; a step is what ran once.
    double products = 0;
    for (const auto& [name, t] : spent)
      if (name.find("product") != std::string::npos && name != "logits product") products += t;
    auto remainder = [&](const char* whole, std::initializer_list<const char*> parts) {
      double r = spent[whole];
      for (const char* q : parts) r -= spent[q];
      return r;
    };
    spent["self-attention rest"] = remainder("self-attention (whole)", {"self qkv product", "self out product"});
    spent["cross-attention rest"] = remainder("cross-attention (whole)", {"cross q product", "cross out product"});
    spent["feed-forward rest"] = remainder("feed-forward (whole)", {"ff in product", "ff out product"});
    const double step = (whole - products) / kSteps;
    std::printf("\n%d s take, %lld encoder frames, %d threads, load average %s (%d steps)\n", seconds,
                static_cast<long long>(ctx.adapterOut.dim(1)), threads, loadAverage().c_str(), kSteps);
    std::printf("  %-28s %9s %6s\n", "part (all layers)", "ms/step", "share");
    for (const char* name : {"embedding", "norms and residuals", "self qkv product", "self out product", "self-attention rest",
                             "cross q product", "cross out product", "cross-attention rest", "ff in product", "ff out product",
                             "feed-forward rest", "final norm", "logits product", "argmax"}) {
      const double t = spent[name] / kSteps;
      std::printf("  %-28s %9.3f %5.1f%%\n", name, 1000 * t, 100 * t / step);
    }
    std::printf("  %-28s %9.3f\n", "step", 1000 * step);
  }
}

// Runs `measure` in a child process, so that one size's memory does not count for the next.
std::optional<Figures> measureApart(int threads, const std::filesystem::path& dir) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Figures f = measure(threads, dir);
    const bool sent = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Figures f;
  const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> quants = {"q4", "q8"};
  std::vector<int> threadCounts = {static_cast<int>(std::thread::hardware_concurrency()), 2};
  std::optional<std::string> config;
  std::optional<std::filesystem::path> keep;
  bool profile = false, encoderToo = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--profile" || a == "--profile-decoder") {
      profile = true;
      encoderToo = a == "--profile";
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string v = argv[++i];
    if (a == "--quant") quants = {v};
    else if (a == "--threads") threadCounts = {std::max(1, std::atoi(v.c_str()))};
    else if (a == "--config") config = v;
    else if (a == "--keep") keep = v;
    else if (a == "--takes") {
      if (v != "5" && v != "30") {
        std::fprintf(stderr, "--takes takes 5 or 30\n");
        return 2;
      }
      takeSeconds = {std::stoi(v)};
    }
    else if (a == "--path" && !bench::takeKernelPath(v)) return 2;
  }
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::printf("AVX2+FMA %s, AVX-512 %s, AVX-512 BF16 %s, kernels' path %s; load average %s at the start\n",
              yes(tensor::kernels::cpuHasAvx2Fma()), yes(tensor::kernels::cpuHasAvx512()), yes(tensor::kernels::detail::cpuHasAvx512Bf16()),
              bench::kernelPathName().c_str(), loadAverage().c_str());
  struct Row {
    std::string quant;
    int threads;
    Figures f;
    std::string load;
  };
  std::vector<Row> rows;
  for (const auto& q : quants) {
    const auto dir = keep ? *keep / q : std::filesystem::temp_directory_path() / ("murmelo-cohere-bench-" + q);
    if (!std::filesystem::exists(dir / "model.safetensors")) {
      // Written by a child of its own: the writer's memory must not be inherited by the measuring ones.
      const double t0 = now();
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        bench::writeCohereFolder(dir, configFor(q, config));
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
      std::printf("wrote the %s model folder in %.1f s\n", q.c_str(), now() - t0);
    }
    if (profile) {
      for (int threads : threadCounts) {
        if (encoderToo) profileEncoder(threads, dir);
        profileDecoder(threads, dir);
      }
      continue;
    }
    for (int threads : threadCounts) {
      auto f = measureApart(threads, dir);
      if (!f) return 1;
      rows.push_back({q, threads, *f, loadAverage()});
      std::printf("%s, %d threads done\n", q.c_str(), threads);
      std::fflush(stdout);
    }
    if (!keep) std::filesystem::remove_all(dir);
  }
  std::printf("\n| | threads | load + warm-up | 5 s take (encoder) | ms/token, 15 | 30 s take (encoder) | RTF 30 s (runs) | ms/token, 100 | peak GB | load avg |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    const auto& f = r.f;
    std::printf("| %s | %d | %.2f + %.2f s | %.3f s (%.3f) | %.2f | %.2f s (%.2f) | %.3f (%.3f-%.3f) | %.2f | %.2f | %s |\n", r.quant.c_str(),
                r.threads, f.load, f.warm, f.take5, f.encoder5, f.token5, f.take30, f.encoder30, f.take30 / 30, f.min30 / 30,
                f.max30 / 30, f.token30, f.peak, r.load.c_str());
  }
  return 0;
}
