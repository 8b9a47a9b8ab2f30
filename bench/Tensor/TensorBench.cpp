// Kernel speeds: the quantised matrix-vector product of decoding and the
// panel product of the encoder (63 frames are a 5 s take, 375 a 30 s one),
// reference and fast paths (the fast one with 8-bit integer products where
// the processor has VNNI, the bf16 one beside it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <random>

#include "../Support/Measure.h"
#include "Tensor/Kernels.h"
#include "Tensor/ThreadPool.h"
#include "Whisper/WhisperProducts.h"

namespace {

tensor::QuantWeight randomWeight(int64_t rows, int64_t cols, int bits) {
  std::mt19937 gen(1);
  std::normal_distribution<float> d(0, 1);
  tensor::Tensor w({rows, cols});
  for (int64_t i = 0; i < w.size(); ++i) w.f32()[i] = d(gen);
  if (bits == 16) {
    // Dense bf16 weights, as the speech encoder's pointwise convolutions keep theirs.
    tensor::Tensor b({rows, cols}, tensor::DType::BF16);
    for (int64_t i = 0; i < w.size(); ++i) b.data<uint16_t>()[i] = tensor::floatToBf16(w.f32()[i]);
    return tensor::QuantWeight::dense(b);
  }
  return tensor::quantize(w, {64, bits, tensor::QuantMode::Affine}, tensor::DType::BF16);
}

// `threads` 1 takes the pool out: its processor time then measures the kernel alone, even on a busy machine.
// The other shapes are the speech encoder's feed-forward input, 1280 wide
// into 5120 (`Shape::FeedIn`), its output, 5120 wide into 1280, and its
// attention's projections, 1280 into 1280 (`Shape::Model`).
enum class Shape { Square, FeedIn, FeedOut, Model };
void linear(benchmark::State& state, int bits, int64_t T, tensor::kernels::Path path, int threads = 0, Shape shape = Shape::Square) {
  if (threads > 0) tensor::ThreadPool::setThreads(threads);
  const int64_t rows = shape == Shape::Square ? 4096 : shape == Shape::FeedIn ? 5120 : 1280;
  const int64_t cols = shape == Shape::Square ? 1024 : shape == Shape::FeedOut ? 5120 : 1280;
  static std::map<std::pair<int, Shape>, tensor::QuantWeight> weights;
  auto& w = weights[{bits, shape}];
  if (!w.weight.size()) w = randomWeight(rows, cols, bits);
  std::vector<float> x(static_cast<size_t>(T * cols), 0.5f), y(static_cast<size_t>(T * rows));
  tensor::kernels::setPath(path);
  for (auto _ : state) {
    tensor::kernels::linear(x.data(), T, w, nullptr, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  tensor::kernels::setPath(tensor::kernels::Path::Fast);
  if (threads > 0) tensor::ThreadPool::setThreads(0);
  state.SetItemsProcessed(state.iterations() * rows * cols * T);
}

}  // namespace

BENCHMARK_CAPTURE(linear, q4_vector_fast, 4, 1, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q4_vector_avx2, 4, 1, tensor::kernels::Path::Avx2);
BENCHMARK_CAPTURE(linear, q8_vector_fast, 8, 1, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q8_vector_avx2, 8, 1, tensor::kernels::Path::Avx2);
BENCHMARK_CAPTURE(linear, q4_vector_avx2vnni, 4, 1, tensor::kernels::Path::Avx2Vnni);
BENCHMARK_CAPTURE(linear, q4_vector_reference, 4, 1, tensor::kernels::Path::Reference);
// A short prompt's few inputs (streamed rows) and the Cohere prompt's nine (the tile unit).
BENCHMARK_CAPTURE(linear, q4_rows_4_fast, 4, 4, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q4_rows_8_fast, 4, 8, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q4_rows_9_fast, 4, 9, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q4_panel_63_fast, 4, 63, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q4_panel_63_bf16, 4, 63, tensor::kernels::Path::Avx512Bf16);
BENCHMARK_CAPTURE(linear, q8_panel_63_fast, 8, 63, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q8_panel_63_bf16, 8, 63, tensor::kernels::Path::Avx512Bf16);
// The 8-bit integer panels, also where Fast takes bf16 for many frames.
BENCHMARK_CAPTURE(linear, q4_panel_63_avx512vnni, 4, 63, tensor::kernels::Path::Avx512Vnni);
BENCHMARK_CAPTURE(linear, q8_panel_63_avx512vnni, 8, 63, tensor::kernels::Path::Avx512Vnni);
BENCHMARK_CAPTURE(linear, q4_panel_63_avx2, 4, 63, tensor::kernels::Path::Avx2);
BENCHMARK_CAPTURE(linear, bf16_panel_63_avx2, 16, 63, tensor::kernels::Path::Avx2);
BENCHMARK_CAPTURE(linear, q8_panel_63_avx2, 8, 63, tensor::kernels::Path::Avx2);
BENCHMARK_CAPTURE(linear, q4_panel_63_avx2vnni, 4, 63, tensor::kernels::Path::Avx2Vnni);
BENCHMARK_CAPTURE(linear, q4_panel_375_fast, 4, 375, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q4_panel_375_bf16, 4, 375, tensor::kernels::Path::Avx512Bf16);
BENCHMARK_CAPTURE(linear, q4_panel_375_avx2, 4, 375, tensor::kernels::Path::Avx2);
BENCHMARK_CAPTURE(linear, q8_panel_375_fast, 8, 375, tensor::kernels::Path::Fast);
BENCHMARK_CAPTURE(linear, q8_panel_375_bf16, 8, 375, tensor::kernels::Path::Avx512Bf16);
BENCHMARK_CAPTURE(linear, q4_panel_375_avx512vnni, 4, 375, tensor::kernels::Path::Avx512Vnni);
BENCHMARK_CAPTURE(linear, q8_panel_375_avx512vnni, 8, 375, tensor::kernels::Path::Avx512Vnni);
BENCHMARK_CAPTURE(linear, q8_panel_375_avx2, 8, 375, tensor::kernels::Path::Avx2);
BENCHMARK_CAPTURE(linear, q4_vector_fast_1thread, 4, 1, tensor::kernels::Path::Fast, 1);
BENCHMARK_CAPTURE(linear, q4_vector_avx512_1thread, 4, 1, tensor::kernels::Path::Avx512, 1);
BENCHMARK_CAPTURE(linear, q8_vector_fast_1thread, 8, 1, tensor::kernels::Path::Fast, 1);
BENCHMARK_CAPTURE(linear, q8_vector_avx512_1thread, 8, 1, tensor::kernels::Path::Avx512, 1);
BENCHMARK_CAPTURE(linear, q4_vector_avx2_1thread, 4, 1, tensor::kernels::Path::Avx2, 1);
BENCHMARK_CAPTURE(linear, q8_vector_avx2_1thread, 8, 1, tensor::kernels::Path::Avx2, 1);
BENCHMARK_CAPTURE(linear, q4_vector_avx2vnni_1thread, 4, 1, tensor::kernels::Path::Avx2Vnni, 1);
BENCHMARK_CAPTURE(linear, q8_vector_avx2vnni_1thread, 8, 1, tensor::kernels::Path::Avx2Vnni, 1);
BENCHMARK_CAPTURE(linear, q4_panel_63_fast_1thread, 4, 63, tensor::kernels::Path::Fast, 1);
BENCHMARK_CAPTURE(linear, q4_panel_63_bf16_1thread, 4, 63, tensor::kernels::Path::Avx512Bf16, 1);
BENCHMARK_CAPTURE(linear, q8_panel_63_fast_1thread, 8, 63, tensor::kernels::Path::Fast, 1);
BENCHMARK_CAPTURE(linear, q8_panel_63_bf16_1thread, 8, 63, tensor::kernels::Path::Avx512Bf16, 1);
BENCHMARK_CAPTURE(linear, q4_panel_63_avx2_1thread, 4, 63, tensor::kernels::Path::Avx2, 1);
BENCHMARK_CAPTURE(linear, bf16_panel_63_avx2_1thread, 16, 63, tensor::kernels::Path::Avx2, 1);
BENCHMARK_CAPTURE(linear, q8_panel_63_avx2_1thread, 8, 63, tensor::kernels::Path::Avx2, 1);
BENCHMARK_CAPTURE(linear, q4_panel_63_avx2vnni_1thread, 4, 63, tensor::kernels::Path::Avx2Vnni, 1);
BENCHMARK_CAPTURE(linear, q4_panel_375_fast_1thread, 4, 375, tensor::kernels::Path::Fast, 1);
BENCHMARK_CAPTURE(linear, q4_panel_63_wide_fast, 4, 63, tensor::kernels::Path::Fast, 0, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q4_panel_375_wide_fast, 4, 375, tensor::kernels::Path::Fast, 0, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q4_panel_63_feedin_avx2, 4, 63, tensor::kernels::Path::Avx2, 0, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q4_panel_63_feedout_avx2, 4, 63, tensor::kernels::Path::Avx2, 0, Shape::FeedOut);
BENCHMARK_CAPTURE(linear, q4_panel_63_feedin_avx2_1thread, 4, 63, tensor::kernels::Path::Avx2, 1, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q4_panel_63_feedout_avx2_1thread, 4, 63, tensor::kernels::Path::Avx2, 1, Shape::FeedOut);
// A 30 s window of the speech encoder (1500 frames) through its feed-forward input and its attention's projections.
BENCHMARK_CAPTURE(linear, q8_panel_1500_feedin_avx2, 8, 1500, tensor::kernels::Path::Avx2, 0, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q8_panel_1500_model_avx2, 8, 1500, tensor::kernels::Path::Avx2, 0, Shape::Model);
BENCHMARK_CAPTURE(linear, q4_panel_1500_feedin_avx2, 4, 1500, tensor::kernels::Path::Avx2, 0, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q8_panel_1500_feedin_avx2_1thread, 8, 1500, tensor::kernels::Path::Avx2, 1, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q8_panel_1500_model_avx2_1thread, 8, 1500, tensor::kernels::Path::Avx2, 1, Shape::Model);
BENCHMARK_CAPTURE(linear, q4_panel_1500_feedin_avx2_1thread, 4, 1500, tensor::kernels::Path::Avx2, 1, Shape::FeedIn);
BENCHMARK_CAPTURE(linear, q4_panel_375_bf16_1thread, 4, 375, tensor::kernels::Path::Avx512Bf16, 1);
BENCHMARK_CAPTURE(linear, q8_panel_375_fast_1thread, 8, 375, tensor::kernels::Path::Fast, 1);
BENCHMARK_CAPTURE(linear, q8_panel_375_bf16_1thread, 8, 375, tensor::kernels::Path::Avx512Bf16, 1);

namespace {

// The wide shape as the encoder meets it: every product against other
// weights, from memory rather than from a cache the last product warmed
// (160 copies, 590 MB, more than this machine's last-level cache).
void linearFromMemory(benchmark::State& state, int64_t T, int threads) {
  if (threads > 0) tensor::ThreadPool::setThreads(threads);
  const int64_t rows = 5120, cols = 1280;
  static std::vector<tensor::QuantWeight> copies;
  if (copies.empty()) {
    const tensor::QuantWeight w = randomWeight(rows, cols, 4);
    for (int i = 0; i < 160; ++i) {
      tensor::QuantWeight c = w;
      c.weight = w.weight.clone();
      c.scales = w.scales.clone();
      c.biases = w.biases.clone();
      copies.push_back(std::move(c));
    }
  }
  std::vector<float> x(static_cast<size_t>(T * cols), 0.5f), y(static_cast<size_t>(T * rows));
  size_t next = 0;
  for (auto _ : state) {
    tensor::kernels::linear(x.data(), T, copies[next], nullptr, y.data());
    next = (next + 1) % copies.size();
    benchmark::DoNotOptimize(y.data());
  }
  if (threads > 0) tensor::ThreadPool::setThreads(0);
  state.SetItemsProcessed(state.iterations() * rows * cols * T);
}

}  // namespace

BENCHMARK_CAPTURE(linearFromMemory, q4_panel_63_wide_cold, 63, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(linearFromMemory, q4_panel_375_wide_cold, 375, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(linearFromMemory, q4_panel_63_wide_cold_1thread, 63, 1)->Unit(benchmark::kMicrosecond);

namespace {

// The tile unit's weight packing alone, on one thread: every 32-feature panel
// of a 4096 x 1024 matrix (packed affine codes, bf16 or float16) in turn into
// one panel's room, which stays in cache as it does in the product.
void panelPack(benchmark::State& state, const char* kind) {
  if (!tensor::kernels::detail::amxUsable()) return state.SkipWithError("no AMX tile unit");
  const int64_t rows = 4096, cols = 1024;
  const std::string k = kind;
  tensor::QuantWeight w;
  if (k == "q4" || k == "q8") {
    w = randomWeight(rows, cols, k == "q4" ? 4 : 8);
  } else {
    tensor::Tensor t({rows, cols}, k == "f16" ? tensor::DType::F16 : tensor::DType::BF16);
    std::mt19937 gen(1);
    std::normal_distribution<float> d(0, 1);
    for (int64_t i = 0; i < t.size(); ++i)
      t.data<uint16_t>()[i] = k == "f16" ? tensor::floatToHalf(d(gen)) : tensor::floatToBf16(d(gen));
    w = tensor::QuantWeight::dense(t);
  }
  // On a line boundary, as the product's own room is.
  std::vector<uint16_t> room(static_cast<size_t>(32 * cols + 32));
  uint16_t* panel = reinterpret_cast<uint16_t*>((reinterpret_cast<uintptr_t>(room.data()) + 63) / 64 * 64);
  for (auto _ : state) {
    for (int64_t j0 = 0; j0 < rows; j0 += 32) tensor::kernels::detail::packFeatures(w, j0, panel);
    benchmark::DoNotOptimize(panel);
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
}

}  // namespace

BENCHMARK_CAPTURE(panelPack, q4, "q4")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(panelPack, q8, "q8")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(panelPack, bf16, "bf16")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(panelPack, f16, "f16")->Unit(benchmark::kMicrosecond);

namespace {

// The many-frame bf16 products' frame packing alone, on one thread: a 30 s
// window's 1500 frames of 1280 values into strips of bf16 pairs, by strip and
// column range as the products take them.
void framePack(benchmark::State& state) {
  if (!tensor::kernels::detail::cpuHasAvx512Bf16()) return state.SkipWithError("no AVX-512 BF16");
  const int64_t T = 1500, K = 1280, F = tensor::kernels::detail::kGemmFrames, strips = (T + F - 1) / F;
  std::vector<float> x(static_cast<size_t>(T * K));
  std::mt19937 gen(1);
  std::normal_distribution<float> d(0, 1);
  for (auto& v : x) v = d(gen);
  std::vector<uint32_t> packed(static_cast<size_t>(strips * F * K / 2));
  for (auto _ : state) {
    for (int64_t s = 0; s < strips; ++s)
      for (int64_t k0 = 0; k0 < K; k0 += 256) tensor::kernels::detail::packFramesBf16(x.data(), K, T, K, s, k0 / 2, std::min(K, k0 + 256) / 2, packed.data());
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetItemsProcessed(state.iterations() * T * K);
}

}  // namespace

BENCHMARK(framePack)->Unit(benchmark::kMicrosecond);

namespace {

// One decoding step's cross-attention over a take's encoder frames (63 are 5 s, 376 are 30 s), on one thread.
void decodingAttention(benchmark::State& state) {
  const int64_t Tk = state.range(0), heads = 8, hd = 128, D = heads * hd;
  tensor::ThreadPool::setThreads(1);
  std::mt19937 gen(3);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> q(static_cast<size_t>(D)), k(static_cast<size_t>(Tk * D)), v(k.size()), out(q.size());
  for (auto* buffer : {&q, &k, &v})
    for (auto& x : *buffer) x = d(gen);
  for (auto _ : state) {
    tensor::kernels::attention(q.data(), D, k.data(), D, v.data(), D, 1, Tk, heads, hd, 0.088f, nullptr, out.data(), D);
    benchmark::DoNotOptimize(out.data());
  }
  tensor::ThreadPool::setThreads(0);
  state.SetItemsProcessed(state.iterations() * 2 * Tk * D);
}

}  // namespace

BENCHMARK(decodingAttention)->Arg(63)->Arg(376)->Unit(benchmark::kMicrosecond);

namespace {

// One encoder block's self-attention over a 30 s window (1500 frames, 20
// heads of 64, queries, keys and values in rows of their own as the encoder
// keeps them), on `threads` threads (0: all of them).
void encoderAttention(benchmark::State& state, int threads) {
  const int64_t T = 1500, heads = 20, hd = 64, D = heads * hd;
  if (threads > 0) tensor::ThreadPool::setThreads(threads);
  std::mt19937 gen(4);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> q(static_cast<size_t>(T * D)), k(q.size()), v(q.size()), out(q.size());
  for (auto* buffer : {&q, &k, &v})
    for (auto& x : *buffer) x = d(gen);
  for (auto _ : state) {
    whisper::selfAttention(q.data(), k.data(), v.data(), D, T, heads, hd, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  if (threads > 0) tensor::ThreadPool::setThreads(0);
  state.counters["threads"] = tensor::ThreadPool::shared().threads();
  state.SetItemsProcessed(state.iterations() * 2 * T * T * D);
}

}  // namespace

BENCHMARK_CAPTURE(encoderAttention, all_threads, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encoderAttention, 1thread, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

// One decoding step's products in the order the decoder runs them (8 layers
// of 1024 wide: self qkv, self out, cross q, cross out, feed-forward in and
// out, then the 16384-row output table), so the weights come from memory as
// they do between tokens, not from a cache one matrix warmed. Beside it, a
// plain parallel read of the same bytes: the floor this memory system sets.
struct Step {
  std::vector<tensor::QuantWeight> weights;
  size_t bytes = 0;
};

// Whose decoder: the one above, or Whisper Turbo's (4 blocks of 1280: self
// query, key, value and out, cross query and out, feed-forward in and out;
// then the 51866-row token table), whose float16 weights (bits 16: the same
// bytes as bf16) are read as well as its packed ones.
enum class Decoder { Cohere, Whisper };

const Step& stepWeights(int bits, Decoder decoder = Decoder::Cohere) {
  static std::map<std::pair<int, Decoder>, Step> steps;
  auto& s = steps[{bits, decoder}];
  if (s.weights.empty()) {
    const bool whisper = decoder == Decoder::Whisper;
    const int64_t H = whisper ? 1280 : 1024, F = 4 * H;
    std::vector<std::pair<int64_t, int64_t>> block = {{3 * H, H}, {H, H}, {H, H}, {H, H}, {F, H}, {H, F}};
    if (whisper) block = {{H, H}, {H, H}, {H, H}, {H, H}, {H, H}, {H, H}, {F, H}, {H, F}};
    for (int layer = 0; layer < (whisper ? 4 : 8); ++layer)
      for (auto [rows, cols] : block) s.weights.push_back(randomWeight(rows, cols, bits));
    s.weights.push_back(randomWeight(whisper ? 51866 : 16384, H, bits));
    for (const auto& w : s.weights) s.bytes += w.weight.bytes() + w.scales.bytes() + w.biases.bytes();
  }
  return s;
}

// The step's products through the kernels, one input each.
void runStep(const Step& s, const float* x, float* y) {
  for (const auto& w : s.weights) tensor::kernels::linear(x, 1, w, nullptr, y);
  benchmark::DoNotOptimize(y);
}

// Room for any product's input and output in a step.
std::pair<std::vector<float>, std::vector<float>> stepRoom(const Step& s) {
  int64_t widest = 0, tallest = 0;
  for (const auto& w : s.weights) widest = std::max(widest, w.cols), tallest = std::max(tallest, w.rows);
  return {std::vector<float>(static_cast<size_t>(widest), 0.5f), std::vector<float>(static_cast<size_t>(tallest))};
}

void decodingStep(benchmark::State& state, int bits, tensor::kernels::Path path = tensor::kernels::Path::Fast, int threads = 0,
                  Decoder decoder = Decoder::Cohere) {
  const Step& s = stepWeights(bits, decoder);
  if (threads > 0) tensor::ThreadPool::setThreads(threads);
  auto [x, y] = stepRoom(s);
  tensor::kernels::setPath(path);
  for (auto _ : state) runStep(s, x.data(), y.data());
  tensor::kernels::setPath(tensor::kernels::Path::Fast);
  if (threads > 0) tensor::ThreadPool::setThreads(0);
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(s.bytes) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(s.bytes) / 1e6;
}

// Whisper Turbo's decoder in float16 weights (the shapes of stepWeights' Whisper decoder).
const std::vector<tensor::QuantWeight>& halfWeights() {
  static std::vector<tensor::QuantWeight> weights;
  if (weights.empty())
    for (const auto& b : stepWeights(16, Decoder::Whisper).weights) {
      // The bf16 step's values (random, of unit size) as float16, which hold them closely enough for timing.
      tensor::Tensor h({b.rows, b.cols}, tensor::DType::F16);
      const uint16_t* from = b.weight.data<uint16_t>();
      for (int64_t i = 0; i < h.size(); ++i) h.data<uint16_t>()[i] = tensor::floatToHalf(tensor::bf16ToFloat(from[i]));
      weights.push_back(tensor::QuantWeight::dense(std::move(h)));
    }
  return weights;
}

// Its decoding step, each product through whisper::linearHalf with one
// input: against streamReadByMatrix/whisper_f16_bytes, the same bytes read
// matrix by matrix.
void runHalfStep(const float* x, float* y) {
  for (const auto& w : halfWeights()) whisper::linearHalf(x, 1, w, nullptr, y);
  benchmark::DoNotOptimize(y);
}

void halfDecodingStep(benchmark::State& state, int threads) {
  size_t bytes = 0;
  for (const auto& w : halfWeights()) bytes += w.weight.bytes();
  if (threads > 0) tensor::ThreadPool::setThreads(threads);
  std::vector<float> x(1280, 0.5f), y(51866);
  for (auto _ : state) runHalfStep(x.data(), y.data());
  if (threads > 0) tensor::ThreadPool::setThreads(0);
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void streamRead(benchmark::State& state, int bits, Decoder decoder = Decoder::Cohere) {
  const size_t bytes = stepWeights(bits, decoder).bytes;
  static std::vector<uint64_t> buffer;
  buffer.assign(bytes / 8, 1);
  const int64_t n = static_cast<int64_t>(buffer.size());
  for (auto _ : state) {
    tensor::ThreadPool::shared().parallelFor(n, 1 << 16, [&](int64_t b, int64_t e) {
      uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (int64_t i = b; i + 3 < e; i += 4) a0 += buffer[i], a1 += buffer[i + 1], a2 += buffer[i + 2], a3 += buffer[i + 3];
      benchmark::DoNotOptimize(a0 + a1 + a2 + a3);
    });
  }
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The same bytes read matrix by matrix, one parallel read each, as the step
// reads them: each small matrix pays the memory's latency and the workers'
// start before its reads reach full speed, so this is the floor a step of
// one product after another can reach, above streamRead's.
// With `groups` each piece of rows also reads its rows' group scales and
// biases, so that every byte a product streams is counted.
void readByMatrix(const Step& s, bool groups) {
  auto sum = [](const void* at, int64_t b, int64_t e) {
    const auto* words = static_cast<const uint64_t*>(at);
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int64_t i = b; i + 3 < e; i += 4) a0 += words[i], a1 += words[i + 1], a2 += words[i + 2], a3 += words[i + 3];
    benchmark::DoNotOptimize(a0 + a1 + a2 + a3);
  };
  for (const auto& w : s.weights) {
    const int64_t n = static_cast<int64_t>(w.weight.bytes() / 8), side = groups ? static_cast<int64_t>(w.scales.bytes() / 8) : 0;
    tensor::ThreadPool::shared().parallelFor(n, 1 << 12, [&](int64_t b, int64_t e) {
      sum(w.weight.raw(), b, e);
      if (side) {
        sum(w.scales.raw(), b * side / n, e * side / n);
        sum(w.biases.raw(), b * side / n, e * side / n);
      }
    });
  }
}

void streamReadByMatrix(benchmark::State& state, int bits, Decoder decoder = Decoder::Cohere, bool groups = false, int threads = 0) {
  const Step& s = stepWeights(bits, decoder);
  if (threads > 0) tensor::ThreadPool::setThreads(threads);
  size_t bytes = 0;
  for (const auto& w : s.weights) bytes += w.weight.bytes() + (groups ? w.scales.bytes() + w.biases.bytes() : 0);
  for (auto _ : state) readByMatrix(s, groups);
  if (threads > 0) tensor::ThreadPool::setThreads(0);
  // Without `groups` the codes alone: their group scales are a few percent more.
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The kernels' step and the plain read of the same bytes (their group
// scales too) taken in turns, step after step: on a machine whose memory's
// speed swings from minute to minute, timed apart they can come from minutes
// of different speeds, and their ratio, the measure of how close the kernels
// come to the memory's floor, with them. Counters: each one's median and the
// median of the steps' ratios.
// Bits 16: Whisper's float16 step (halfDecodingStep's) against its bf16 bytes.
void stepOverFloor(benchmark::State& state, int bits, int threads, Decoder decoder) {
  const Step& s = stepWeights(bits, decoder);
  if (bits == 16) halfWeights();
  if (threads > 0) tensor::ThreadPool::setThreads(threads);
  auto [x, y] = stepRoom(s);
  std::vector<double> steps, floors, ratios;
  for (auto _ : state) {
    const double t0 = bench::now();
    if (bits == 16) runHalfStep(x.data(), y.data());
    else runStep(s, x.data(), y.data());
    const double t1 = bench::now();
    readByMatrix(s, true);
    steps.push_back(1e6 * (t1 - t0));
    floors.push_back(1e6 * (bench::now() - t1));
    ratios.push_back(steps.back() / floors.back());
  }
  if (threads > 0) tensor::ThreadPool::setThreads(0);
  state.counters["step_us"] = bench::median(steps);
  state.counters["floor_us"] = bench::median(floors);
  state.counters["ratio"] = bench::median(ratios);
}

// One empty job handed to the pool's threads and back, in the decoder's
// pieces (a 1024-row product's 32): what every product and attention of a
// decoding step pays before its work, some sixty times a step.
void handOff(benchmark::State& state) {
  auto& pool = tensor::ThreadPool::shared();
  for (auto _ : state) pool.parallelFor(1024, 16, [](int64_t b, int64_t e) { benchmark::DoNotOptimize(b + e); });
  state.counters["threads"] = pool.threads();
}

}  // namespace

BENCHMARK(handOff)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q4, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q8, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q4_4threads, 4, tensor::kernels::Path::Fast, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q4_2threads, 4, tensor::kernels::Path::Fast, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q8_4threads, 8, tensor::kernels::Path::Fast, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q8_2threads, 8, tensor::kernels::Path::Fast, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q4_avx2, 4, tensor::kernels::Path::Avx2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q8_avx2, 8, tensor::kernels::Path::Avx2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q4_avx2vnni, 4, tensor::kernels::Path::Avx2Vnni)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, q8_avx2vnni, 8, tensor::kernels::Path::Avx2Vnni)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(halfDecodingStep, whisper_f16, 0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(halfDecodingStep, whisper_f16_2threads, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(halfDecodingStep, whisper_f16_1thread, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamRead, q4_bytes, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamRead, q8_bytes, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamReadByMatrix, q4_bytes, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamReadByMatrix, q8_bytes, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The floor of a Whisper Turbo decoding step: its weights in float16 and packed.
BENCHMARK_CAPTURE(streamRead, whisper_f16_bytes, 16, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamRead, whisper_q8_bytes, 8, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamRead, whisper_q4_bytes, 4, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamReadByMatrix, whisper_f16_bytes, 16, Decoder::Whisper, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamReadByMatrix, whisper_q8_bytes, 8, Decoder::Whisper, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamReadByMatrix, whisper_q4_bytes, 4, Decoder::Whisper, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The same on eight threads, with Whisper's packed rows through the kernels beside them: on a
// machine of more cores than the eight a take is timed on, the floor of those eight.
BENCHMARK_CAPTURE(streamReadByMatrix, whisper_f16_bytes_8threads, 16, Decoder::Whisper, true, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamReadByMatrix, whisper_q8_bytes_8threads, 8, Decoder::Whisper, true, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(streamReadByMatrix, whisper_q4_bytes_8threads, 4, Decoder::Whisper, true, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(halfDecodingStep, whisper_f16_8threads, 8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, whisper_q8_8threads, 8, tensor::kernels::Path::Fast, 8, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decodingStep, whisper_q4_8threads, 4, tensor::kernels::Path::Fast, 8, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(stepOverFloor, whisper_f16_8threads, 16, 8, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(stepOverFloor, whisper_q8_8threads, 8, 8, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(stepOverFloor, whisper_q4_8threads, 4, 8, Decoder::Whisper)->Unit(benchmark::kMicrosecond)->UseRealTime();
