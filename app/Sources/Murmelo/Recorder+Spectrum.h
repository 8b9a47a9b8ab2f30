#pragma once

// The level and the 32-band spectrum of a chunk of take audio, for the talk
// window's wave; the film mode and the self-check use the analyser on their own.

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace murmelo {

// ---- level and spectrum ----------------------------------------------------------

// The level of a non-empty chunk: its RMS times 12, capped at 1.
float level(std::span<const float> chunk);

// A 512-point Hann-windowed FFT over the latest 512 samples, folded into 32
// log-spaced bands from 85 Hz to 6.5 kHz, each in [0, 1]. One thread at a time.
class SpectrumAnalyzer {
 public:
  static constexpr int kSize = 512;
  static constexpr int kBands = 32;

  SpectrumAnalyzer();
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

  // An empty run gives 32 zeros and leaves the ring alone.
  std::vector<float> analyze(std::span<const float> chunk);
  void reset();

  const std::array<std::pair<int, int>, kBands>& binRanges() const { return binRanges_; }
  const std::array<float, kSize>& window() const { return window_; }
  const std::array<float, kSize>& ring() const { return ring_; }

 private:
  std::array<float, kSize> window_{};
  std::array<float, kSize> ring_{};
  std::array<std::pair<int, int>, kBands> binRanges_{};
  float* in_ = nullptr;   // FFT input, aligned for the planner
  void* out_ = nullptr;   // FFT output: 257 complex values
};

}  // namespace murmelo
