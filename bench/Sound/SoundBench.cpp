// What runs per captured chunk on the audio thread (level and spectrum), and
// what runs once per take on the main thread (the chime filter).
#include <benchmark/benchmark.h>

#include <cmath>

#include "Murmelo/Recorder.h"
#include "Murmelo/Sound.h"

namespace {

std::vector<float> tone(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) + 0.05f * std::sin(1.3f * i);
  return x;
}

// One 20 ms chunk at 16 kHz: the audio thread has 20 ms for all of it.
void LevelAndSpectrumPerChunk(benchmark::State& state) {
  murmelo::SpectrumAnalyzer analyzer;
  const auto chunk = tone(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(murmelo::level(chunk));
    benchmark::DoNotOptimize(analyzer.analyze(chunk));
  }
}
BENCHMARK(LevelAndSpectrumPerChunk)->Arg(170)->Arg(341)->Arg(1024);

// The start chime's notes filtered out of a take, per second of take.
void WithoutNotes(benchmark::State& state) {
  const auto take = tone(static_cast<size_t>(state.range(0)) * 16000);
  for (auto _ : state) benchmark::DoNotOptimize(murmelo::Chime::withoutNotes(take, 16000));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WithoutNotes)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void UnheardAfterAChime(benchmark::State& state) {
  const auto take = tone(30 * 16000);
  for (auto _ : state) benchmark::DoNotOptimize(murmelo::Chime::unheard(take, 8000));
}
BENCHMARK(UnheardAfterAChime)->Unit(benchmark::kMillisecond);

}  // namespace
