// Speed and memory of the Whisper model at full size on this processor.
//
// Builds a model folder with the real checkpoint's dimensions and naming and
// seeded random float16 weights (or packed affine ones with --quant q4|q8), a
// vocabulary of the real size in a hub cache beside it, loads it the way the
// engine does and times one 30 s window's encoder, the decoder per token
// (100 tokens through the program's own greedy decoding: the folder's token
// table never lets end-of-text win), and 5 s and 30 s takes end to end (the
// median of three runs each).
//
//   WhisperBench [--quant f16|q4|q8] [--threads N] [--keep DIR] [--quick yes|load|decode|profile] [--cold yes]
//                [--path fast|avx2|avx2vnni|avx512|bf16|avx512vnni]
//
// --quick yes leaves out the takes: load, warm-up, encoder and decoder only;
// --quick load stops after the load and the warm-up; --quick decode times
// the decoder alone, over a made-up encoder output, in nine runs (their
// median and their fastest: on a machine other work shares, the fastest
// is the one it disturbed least); --quick profile times the encoder's parts
// with the rate of their multiply-adds, and a decoding step's parts with the
// bytes each reads from memory.
// Every run ends with the load average and the share of the machine's
// processor time a virtual machine's host took meanwhile.
// --cold yes has the system drop the checkpoint's pages from its file cache
// before the load, as after a reboot: the load then reads it from the disk.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../Support/KernelPath.h"
#include "../Support/Measure.h"
#include "../Support/RandomWeights.h"
#include "Cohere/CohereTranscribe.h"
#include "Tensor/Kernels.h"
#include "Tensor/ThreadPool.h"
#include "Whisper/WhisperModel.h"

namespace {

using tensor::Tensor;
namespace fs = std::filesystem;

using bench::median;
using bench::now;
using bench::ProcessorTicks;
using bench::processorTicks;
using bench::stolenSince;
using bench::resetPeak;
using bench::Rng;
using bench::speechLike;

nlohmann::json fullConfig() {
  return {{"n_mels", 128},       {"n_audio_ctx", 1500}, {"n_audio_state", 1280}, {"n_audio_head", 20},  {"n_audio_layer", 32},
          {"n_vocab", 51866},    {"n_text_ctx", 448},   {"n_text_state", 1280},  {"n_text_head", 20},   {"n_text_layer", 4},
          {"model_type", "whisper"}};
}

constexpr int64_t kEndOfText = 50257;
// Marks a model folder whose greedy decoding never stops before its limit.
constexpr const char* kEndless = "endless";

// A vocabulary of the real size: 50257 ordinary tokens, then the special ones and the timestamps.
void writeVocabulary(const whisper::VocabularySource& source, int size) {
  nlohmann::json vocab = nlohmann::json::object(), added = nlohmann::json::array();
  for (int i = 0; i < 50257; ++i) {
    char token[16];
    std::snprintf(token, sizeof token, "t%d", i);
    vocab[token] = i;
  }
  const char* specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|translate|>", "<|transcribe|>",
                            "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"};
  int id = static_cast<int>(kEndOfText);
  for (const char* s : specials) added.push_back({{"id", id++}, {"content", s}, {"special", true}});
  for (int k = 0; id < size; ++k) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "<|%.2f|>", k * 0.02);
    added.push_back({{"id", id++}, {"content", stamp}, {"special", true}});
  }
  const fs::path file = whisper::cachedFile(source);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}}}, {"added_tokens", added}}.dump();
}

// Seeded random weights for every parameter in the checkpoint's naming, float16 or packed.
void writeModel(const fs::path& dir, nlohmann::json config, int bits) {
  fs::create_directories(dir);
  if (bits) config["quantization"] = {{"group_size", 64}, {"bits", bits}};
  std::ofstream(dir / "config.json") << config.dump(2);
  const auto cfg = whisper::WhisperConfig::fromJson(config.dump());
  whisper::WhisperModel model(cfg);
  std::set<std::string> quantizable;
  model.quantize([&](const std::string& path, tensor::Module&) -> std::optional<tensor::QuantParams> {
    quantizable.insert(path);
    return std::nullopt;
  });
  tensor::TensorMap w;
  uint64_t seed = 1;
  for (const auto& p : model.parameterList()) {
    const bool weight = p.name.size() > 7 && p.name.compare(p.name.size() - 7, 7, ".weight") == 0;
    const std::string base = weight ? p.name.substr(0, p.name.size() - 7) : "";
    Rng rng{0x9e3779b97f4a7c15ull * ++seed};
    if (bits && weight && quantizable.count(base)) {
      bench::writePackedWeight(w, p.name, base, p.shape[0], p.shape[1], bits, 64, tensor::DType::F16, rng);
      continue;
    }
    const bool ones = weight && p.name.find("ln") != std::string::npos && p.shape.size() == 1;
    w[p.name] = bench::randomTensor(p.shape, tensor::DType::F16, ones, rng);
  }
  // End-of-text's row of the token table is zero, so its score is 0 while
  // the best of fifty thousand random ones is well above: greedy decoding
  // runs to its step limit, and every run decodes as many tokens.
  const int64_t eot = kEndOfText, d = cfg.nTextState;
  if (auto scales = w.find("decoder.token_embedding.scales"); scales != w.end()) {
    for (const char* part : {"decoder.token_embedding.scales", "decoder.token_embedding.biases"}) {
      Tensor& t = w.at(part);
      std::fill_n(t.data<uint16_t>() + eot * t.dim(1), t.dim(1), uint16_t{0});
    }
  } else {
    std::fill_n(w.at("decoder.token_embedding.weight").data<uint16_t>() + eot * d, d, uint16_t{0});
  }
  tensor::writeSafetensors(dir / "weights.safetensors", w);
  std::ofstream(dir / kEndless) << "end-of-text never wins\n";
}

// One window's encoder part by part, as its blocks run them (over frames of
// random values: the time of a product does not depend on them), with each
// part's multiply-adds and their rate: against what the processor's products
// reach, what the rest of the encoder costs beside them.
void profileEncoder(const whisper::WhisperModel& model) {
  const auto& encoder = model.encoder;
  const int64_t T = model.config.nAudioCtx, d = model.config.nAudioState, heads = model.config.nAudioHead;
  const auto window = speechLike(30 * 16000);
  bench::Parts parts;
  const size_t frame = static_cast<size_t>(T * d);
  std::vector<float> x(frame), h(frame), q(frame), k(frame), v(frame), att(frame), wide(4 * frame);
  Rng rng{0x5eed};
  for (float& value : x) value = rng.normal();
  const std::vector<float> start = x;
  constexpr int kRuns = 3;
  const std::clock_t c0 = std::clock();
  double whole = 0;
  for (int run = 0; run < kRuns; ++run) {
    x = start;
    const double w0 = now();
    parts.time("mel, convolutions, last norm", 0, [&] { (void)encoder.forward(model.logMel(window), 0); });
    for (const auto& block : encoder.blocks) {
      const whisper::WhisperAttention& a = block->attn;
      parts.time("norms", 0, [&] { block->attnLn.forward(x.data(), T, h.data()); });
      const whisper::Product projections[] = {{&a.query.matrix(), a.query.biasData(), q.data()},
                                              {&a.key.matrix(), a.key.biasData(), k.data()},
                                              {&a.value.matrix(), a.value.biasData(), v.data()}};
      parts.time("q, k, v products", 3.0 * T * d * d, [&] { whisper::linearHalf(h.data(), T, projections); });
      parts.time("self-attention", 2.0 * T * T * d, [&] { whisper::selfAttention(q.data(), k.data(), v.data(), d, T, heads, d / heads, att.data()); });
      const whisper::Product out[] = {{&a.out.matrix(), a.out.biasData(), x.data(), true}};
      parts.time("out product (into the residual)", 1.0 * T * d * d, [&] { whisper::linearHalf(att.data(), T, out); });
      parts.time("norms", 0, [&] { block->mlpLn.forward(x.data(), T, h.data()); });
      const int64_t F = block->mlp1.outFeatures();
      const whisper::Product in[] = {{&block->mlp1.matrix(), block->mlp1.biasData(), wide.data(), false, true}};
      parts.time("feed-forward in product (gelu)", 1.0 * T * d * F, [&] { whisper::linearHalf(h.data(), T, in); });
      const whisper::Product back[] = {{&block->mlp2.matrix(), block->mlp2.biasData(), x.data(), true}};
      parts.time("feed-forward out product (residual)", 1.0 * T * d * F, [&] { whisper::linearHalf(wide.data(), T, back); });
    }
    whole += now() - w0;
  }
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC / kRuns;
  std::printf("  one window's encoder by parts (all %zu blocks), means of %d runs\n", encoder.blocks.size(), kRuns);
  std::printf("    %-38s %8s %6s %10s\n", "part", "ms", "share", "G madd/s");
  double work = 0;
  for (const auto& name : parts.order) {
    const double t = parts.spent[name] / kRuns;
    work += parts.work[name] / kRuns;
    std::printf("    %-38s %8.1f %5.1f%%", name.c_str(), 1000 * t, 100 * parts.spent[name] / whole);
    if (parts.work[name] > 0) std::printf(" %10.0f", parts.work[name] / parts.spent[name] / 1e9);
    std::printf("\n");
  }
  std::printf("    %-38s %8.1f        %10.0f  (processor time %.2f s, %.2f T multiply-adds)\n", "encoder", 1000 * whole / kRuns,
              work / (whole / kRuns) / 1e9, cpu, work / 1e12);
}

// A decoding step as the decoder runs it, then each of its parts again on its
// own, in the same order (so each part's weights were last read a whole step
// before, and come from memory as they do between tokens): the products, the
// self-attention over the tokens so far and the cross-attention over the
// window's frames, with the bytes each reads. What the parts leave of the
// step is its norms, residuals and hand-offs.
void profileDecoder(const whisper::WhisperModel& model) {
  const auto& decoder = model.decoder;
  const int64_t d = model.config.nTextState, heads = model.config.nTextHead, hd = d / heads;
  Tensor encoded({model.config.nAudioCtx, model.config.nAudioState});
  Rng rng{0x5eed};
  for (int64_t i = 0; i < encoded.size(); ++i) encoded.f32()[i] = rng.normal();
  const auto special = [&](const char* s) { return *model.tokenizer->special(s); };
  whisper::WhisperKVCache cache = decoder.start(encoded);
  std::vector<float> logits = decoder.forward({special("<|startoftranscript|>"), special("<|en|>"), special("<|transcribe|>"),
                                               special("<|notimestamps|>")}, cache);
  auto weightBytes = [](const tensor::QuantWeight& W) { return static_cast<double>(W.weight.bytes() + W.scales.bytes() + W.biases.bytes()); };
  bench::Parts parts;
  std::vector<float> x(static_cast<size_t>(d)), q(x.size()), k(x.size()), v(x.size()), att(x.size()), o(x.size());
  std::vector<float> wide(static_cast<size_t>(decoder.blocks[0]->mlp1.outFeatures())), table(logits.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = rng.normal();
  constexpr int kSteps = 40;
  double whole = 0;
  const ProcessorTicks ticks = processorTicks();
  for (int step = 0; step < kSteps; ++step) {
    const auto token = static_cast<int32_t>(std::max_element(logits.begin(), logits.begin() + special("<|endoftext|>")) - logits.begin());
    const double s0 = now();
    decoder.step(token, cache, logits);
    whole += now() - s0;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    for (size_t i = 0; i < decoder.blocks.size(); ++i) {
      const whisper::WhisperBlock& b = *decoder.blocks[i];
      const auto& layer = cache.layers[i];
      const whisper::Product qkv[] = {{&b.attn.query.matrix(), b.attn.query.biasData(), q.data()},
                                      {&b.attn.key.matrix(), b.attn.key.biasData(), k.data()},
                                      {&b.attn.value.matrix(), b.attn.value.biasData(), v.data()}};
      parts.time("self q, k, v products", weightBytes(b.attn.query.matrix()) * 3, [&] { whisper::linearHalf(x.data(), 1, qkv); });
      const double cached = 2.0 * static_cast<double>(cache.length * d) * sizeof(float);
      parts.time("self-attention", cached, [&] {
        tensor::kernels::attention(q.data(), d, layer.selfK.data(), d, layer.selfV.data(), d, 1, cache.length, heads, hd, scale, nullptr,
                                   att.data(), d);
      });
      parts.time("self out product", weightBytes(b.attn.out.matrix()),
            [&] { whisper::linearHalf(att.data(), 1, b.attn.out.matrix(), b.attn.out.biasData(), o.data()); });
      const auto& cross = *b.crossAttn;
      parts.time("cross q product", weightBytes(cross.query.matrix()),
            [&] { whisper::linearHalf(x.data(), 1, cross.query.matrix(), cross.query.biasData(), q.data()); });
      const double frames = static_cast<double>((layer.cross.keys.size() + layer.cross.values.size()) * sizeof(uint16_t));
      parts.time("cross-attention over the frames", frames, [&] { whisper::attendFrames(q.data(), layer.cross, scale, att.data()); });
      parts.time("cross out product", weightBytes(cross.out.matrix()),
            [&] { whisper::linearHalf(att.data(), 1, cross.out.matrix(), cross.out.biasData(), o.data()); });
      const whisper::Product in[] = {{&b.mlp1.matrix(), b.mlp1.biasData(), wide.data(), false, true}};
      parts.time("feed-forward in product", weightBytes(b.mlp1.matrix()), [&] { whisper::linearHalf(x.data(), 1, in); });
      const whisper::Product out[] = {{&b.mlp2.matrix(), b.mlp2.biasData(), o.data(), true}};
      parts.time("feed-forward out product", weightBytes(b.mlp2.matrix()), [&] { whisper::linearHalf(wide.data(), 1, out); });
    }
    parts.time("token table product (every row)", weightBytes(decoder.tokenEmbedding.matrix()),
          [&] { whisper::linearHalf(x.data(), 1, decoder.tokenEmbedding.matrix(), nullptr, table.data()); });
  }
  const double step = whole / kSteps;
  double timed = 0, read = 0, weights = 0;
  std::printf("  a decoding step's parts (all blocks; after %lld tokens), %d steps:\n", static_cast<long long>(cache.length), kSteps);
  std::printf("    %-34s %8s %6s %8s %7s\n", "part", "ms/step", "share", "MB/step", "GB/s");
  for (const auto& name : parts.order) {
    const double t = parts.spent[name] / kSteps, mb = parts.work[name] / kSteps / 1e6;
    timed += t;
    read += mb;
    if (name.find("product") != std::string::npos) weights += mb;
    std::printf("    %-34s %8.3f %5.1f%% %8.1f %7.1f\n", name.c_str(), 1000 * t, 100 * t / step, mb, mb / 1000 / t);
  }
  std::printf("    %-34s %8.3f %5.1f%%\n", "the rest (norms, residuals, hand-offs)", 1000 * (step - timed), 100 * (step - timed) / step);
  std::printf("    %-34s %8.3f %6s %8.1f %7.1f  (weights %.1f MB)\n", "step", 1000 * step, "", read, read / 1000 / step, weights);
  std::printf("  load average %s, the host took %.1f%% of the machine's processor time\n", bench::loadAverage().c_str(),
              100 * stolenSince(ticks));
}

// Written back first: the system drops clean pages only.
void dropFromFileCache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

int run(const std::string& quant, int threads, const fs::path& dir, bool quick, bool loadOnly, bool decodeOnly, bool profile, bool cold) {
  tensor::ThreadPool::setThreads(threads);
  const ProcessorTicks ticks = processorTicks();
  const int bits = quant == "q8" ? 8 : quant == "q4" ? 4 : 0;
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::printf("%s, %d threads, AVX2+FMA %s, AVX-512 %s, AVX-512 BF16 %s, kernels' path %s; load average %s at the start\n", quant.c_str(),
              threads, yes(tensor::kernels::cpuHasAvx2Fma()), yes(tensor::kernels::cpuHasAvx512()),
              yes(tensor::kernels::detail::cpuHasAvx512Bf16()), bench::kernelPathName().c_str(), bench::loadAverage().c_str());
  whisper::VocabularySource vocabulary;
  vocabulary.hubCache = dir / "hub";
  vocabulary.repo = "openai/whisper-large-v3-turbo";
  vocabulary.revision = "bench";
  if (!fs::exists(dir / "model" / "weights.safetensors") || !fs::exists(dir / "model" / kEndless)) {
    const double t0 = now();
    writeModel(dir / "model", fullConfig(), bits);
    writeVocabulary(vocabulary, 51866);
    std::printf("  wrote the model folder in %.1f s\n", now() - t0);
  }
  if (cold) dropFromFileCache(dir / "model" / "weights.safetensors");
  resetPeak();
  const double t0 = now();
  auto model = whisper::WhisperModel::fromDirectory(dir / "model", vocabulary);
  const double loaded = now();
  speech::GenerationParameters warm;
  warm.maxTokens = 4;  // as the engine warms a model up
  model->warmUp(std::vector<float>(16000, 0.001f), warm);
  const double warmed = now();
  std::printf("  load %.2f s, warm-up %.2f s (together %.2f s)\n", loaded - t0, warmed - loaded, warmed - t0);
  if (loadOnly) {
    std::printf("  peak resident memory %.2f GB\n", cohere::peakResidentBytes() / 1e9);
    return 0;
  }
  if (profile) {
    profileEncoder(*model);
    profileDecoder(*model);
    return 0;
  }

  constexpr int kRuns = 3;
  constexpr int kDecodedTokens = 100;
  // Processor time of all threads beside the wall clock: on a machine that
  // other work shares, it moves less than the wall clock does.
  std::vector<double> encoders, encoderCpu, perToken, starts;
  const auto window = speechLike(30 * 16000);
  Tensor madeUp;
  if (decodeOnly) {
    madeUp = Tensor({model->config.nAudioCtx, model->config.nAudioState});
    Rng rng{0x5eed};
    for (int64_t i = 0; i < madeUp.size(); ++i) madeUp.f32()[i] = rng.normal();
  }
  for (int r = 0; r < (decodeOnly ? 9 : kRuns); ++r) {
    const double e0 = now();
    const std::clock_t c0 = std::clock();
    const Tensor encoded = decodeOnly ? madeUp : model->encoder.forward(model->logMel(window));
    encoders.push_back(now() - e0);
    encoderCpu.push_back(static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    // The decoder as the program runs it, through decodeGreedy: 100 tokens
    // (the folder's token table never lets end-of-text win), suppression and
    // choice included. Its start (cross-attention keys and values, the
    // prompt) is timed apart before it and taken out of the per-token figure.
    const auto special = [&](const char* s) { return *model->tokenizer->special(s); };
    const std::vector<int32_t> prompt = {special("<|startoftranscript|>"), special("<|en|>"), special("<|transcribe|>"),
                                         special("<|notimestamps|>")};
    const double d0 = now();
    {
      whisper::WhisperKVCache cache = model->decoder.start(encoded);
      (void)model->decoder.forward(prompt, cache);
    }
    const double d1 = now();
    speech::GenerationParameters p;
    p.maxTokens = kDecodedTokens;
    const whisper::WindowDecoding decoded = model->decodeGreedy(encoded, p);
    const double d2 = now();
    if (decoded.tokens.size() != static_cast<size_t>(kDecodedTokens))
      std::printf("  (decoding stopped after %zu tokens, not %d)\n", decoded.tokens.size(), kDecodedTokens);
    starts.push_back(d1 - d0);
    perToken.push_back(1000.0 * ((d2 - d1) - (d1 - d0)) / static_cast<double>(std::max<size_t>(decoded.tokens.size(), 1)));
  }
  if (decodeOnly)
    std::printf("  decoder start (cross keys, prompt) %.0f ms, then %.2f ms per token through decodeGreedy over %d tokens (fastest run %.2f)\n",
                1000 * median(starts), median(perToken), kDecodedTokens, *std::min_element(perToken.begin(), perToken.end()));
  else
    std::printf("  one 30 s window: encoder %.2f s (fastest run %.2f s, processor time %.2f s); decoder start (cross keys, prompt) %.0f ms, then %.2f ms per token through decodeGreedy over %d tokens\n",
                median(encoders), *std::min_element(encoders.begin(), encoders.end()), median(encoderCpu), 1000 * median(starts), median(perToken),
                kDecodedTokens);
  for (int seconds : {5, 30}) {
    if (quick) break;
    const auto audio = speechLike(static_cast<size_t>(seconds) * 16000);
    std::vector<double> totals;
    int tokens = 0;
    for (int r = 0; r < kRuns; ++r) {
      speech::GenerationParameters p;
      p.maxTokens = seconds == 5 ? 15 : 100;
      const double g0 = now();
      const auto out = model->generate(audio, p);
      totals.push_back(now() - g0);
      tokens = out.generationTokens;
    }
    std::printf("  %2d s of audio: %.2f s (real-time factor %.3f; runs %.2f to %.2f s), %d tokens\n", seconds, median(totals),
                median(totals) / seconds, *std::min_element(totals.begin(), totals.end()), *std::max_element(totals.begin(), totals.end()),
                tokens);
  }
  std::printf("  peak resident memory %.2f GB\n", cohere::peakResidentBytes() / 1e9);
  std::printf("  load average %s, the host took %.1f%% of the machine's processor time\n", bench::loadAverage().c_str(),
              100 * stolenSince(ticks));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> quants = {"f16"};
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  std::optional<fs::path> keep;
  bool quick = false, loadOnly = false, decodeOnly = false, profile = false, cold = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--quant") quants = {v};
    else if (a == "--threads") threads = std::max(1, std::atoi(v.c_str()));
    else if (a == "--keep") keep = v;
    else if (a == "--quick") {
      if (v != "yes" && v != "no" && v != "load" && v != "decode" && v != "profile") {
        std::fprintf(stderr, "--quick takes yes, no, load, decode or profile\n");
        return 2;
      }
      quick = v != "no", loadOnly = v == "load", decodeOnly = v == "decode", profile = v == "profile";
    } else if (a == "--cold") cold = v == "yes";
    else if (a == "--path" && !bench::takeKernelPath(v)) return 2;
  }
  for (const auto& q : quants) {
    const auto dir = keep ? *keep / q : fs::temp_directory_path() / ("murmelo-whisper-bench-" + q);
    std::fflush(stdout);
    // Each form in its own process, so that one's memory does not count for the other.
    const pid_t pid = fork();
    if (pid == 0) {
      const int rc = run(q, threads, dir, quick, loadOnly, decodeOnly, profile, cold);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!keep) fs::remove_all(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
