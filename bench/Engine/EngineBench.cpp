// The voice check, the trim and the chunking run on every take before the
// model sees it; the digest runs over every downloaded file (2.4 GB at most).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "Cohere/Trim.h"
#include "Murmelo/Engine.h"
#include "Speech/Chunk.h"

namespace {

// Builds repeatable noise from a fixed seed, so the benchmarks get identical samples in each run.
// Whole seconds 0, 3, 6 and so on are near silent at 0.001, the others reach 0.3; a 10 s take thus
// has four quiet seconds.
std::vector<float> take(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  uint32_t seed = 9;
  for (size_t i = 0; i < out.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const bool speaking = (i / 16000) % 3 != 0;
    // The shift leaves 24 bits, which a float holds exactly; dividing by 2^23 and taking 1 maps
    // them to -1 up to just under 1.
    out[i] = (speaking ? 0.3f : 0.001f) * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

void BM_Listen(benchmark::State& state) {
  const auto samples = take(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cohere::listen(samples, 16000));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_Listen)->Arg(10)->Arg(60)->Arg(600);

void BM_TrimSilence(benchmark::State& state) {
  const auto samples = take(static_cast<double>(state.range(0)));
  const auto heard = cohere::listen(samples, 16000);
  // The listening result is made once before the loop, so the trim's time does not include it.
  for (auto _ : state) benchmark::DoNotOptimize(cohere::trimSilence(samples, 16000, heard));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_TrimSilence)->Arg(10)->Arg(60)->Arg(600);

void BM_Chunk(benchmark::State& state) {
  const auto samples = take(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(speech::chunkAudio(samples, 16000, 30, 1));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples.size()));
}
BENCHMARK(BM_Chunk)->Arg(60)->Arg(600);

void BM_Sha256(benchmark::State& state) {
  // Must be a writable array: mkstemp puts the real name in place of the X's, and the hashing and
  // removal below use it.
  char name[] = "/tmp/murmelo-bench-XXXXXX";
  const int fd = ::mkstemp(name);
  std::vector<char> block(1 << 20, 'v');
  // The argument counts MiB, matching the 1 MiB blocks written below: 64 gives 67108864 bytes.
  const int64_t size = state.range(0) << 20;
  for (int64_t i = 0; i < state.range(0); ++i)
    if (::write(fd, block.data(), block.size()) < 0) state.SkipWithError("write");
  ::close(fd);
  for (auto _ : state) benchmark::DoNotOptimize(murmelo::ModelDownload::sha256(name, size));
  state.SetBytesProcessed(state.iterations() * size);
  std::filesystem::remove(name);
}
BENCHMARK(BM_Sha256)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
