// Level and spectrum of captured chunks.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Recorder+Spectrum.h"

namespace murmelo {

namespace {

constexpr int kBins = SpectrumAnalyzer::kSize / 2;  // 256

// One plan for the whole process, made once: FFTW's planner is not safe to
// call from several threads, its execution on fresh arrays is.
fftwf_plan sharedPlan() {
  static std::once_flag once;
  static fftwf_plan plan = nullptr;
  std::call_once(once, [] {
    auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * SpectrumAnalyzer::kSize));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (kBins + 1)));
    plan = fftwf_plan_dft_r2c_1d(SpectrumAnalyzer::kSize, in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
  });
  return plan;
}

// Made before main() runs, while no other thread exists that could be
// planning a transform of its own (the log-mel front end plans under a lock
// of its own).
[[maybe_unused]] const fftwf_plan planAtStart = sharedPlan();

}  // namespace

float level(std::span<const float> chunk) {
  if (chunk.empty()) return 0;
  float sum = 0;
  for (float x : chunk) sum += x * x;
  return std::min(std::sqrt(sum / static_cast<float>(chunk.size())) * 12.0f, 1.0f);
}

SpectrumAnalyzer::SpectrumAnalyzer() {
  in_ = static_cast<float*>(fftwf_malloc(sizeof(float) * kSize));
  out_ = fftwf_malloc(sizeof(fftwf_complex) * (kBins + 1));
  if (!in_ || !out_ || !sharedPlan()) throw std::bad_alloc();
  for (int k = 0; k < kSize; ++k)
    window_[static_cast<size_t>(k)] =
        static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(k) / kSize)));
  const double ratio = 6500.0 / 85.0;
  for (int i = 0; i < kBands; ++i) {
    const double a = 85.0 * std::pow(ratio, static_cast<double>(i) / 32.0) / 31.25;
    const double b = 85.0 * std::pow(ratio, static_cast<double>(i + 1) / 32.0) / 31.25;
    int lo = static_cast<int>(std::floor(a));
    int hi = static_cast<int>(std::ceil(b));
    if (lo < 2) lo = 1;
    if (lo >= 256) lo = 255;
    if (hi >= 256)
      hi = 256;
    else if (hi < lo + 1)
      hi = lo + 1;
    binRanges_[static_cast<size_t>(i)] = {lo, hi};
  }
}

SpectrumAnalyzer::~SpectrumAnalyzer() {
  fftwf_free(in_);
  fftwf_free(out_);
}

void SpectrumAnalyzer::reset() { ring_.fill(0.0f); }

std::vector<float> SpectrumAnalyzer::analyze(std::span<const float> chunk) {
  std::vector<float> bands(kBands, 0.0f);
  if (chunk.empty()) return bands;
  const size_t n = chunk.size();
  if (n < static_cast<size_t>(kSize)) {
    std::memmove(ring_.data(), ring_.data() + n, (kSize - n) * sizeof(float));
    std::memcpy(ring_.data() + (kSize - n), chunk.data(), n * sizeof(float));
  } else {
    std::memcpy(ring_.data(), chunk.data() + (n - kSize), kSize * sizeof(float));
  }
  for (int j = 0; j < kSize; ++j) in_[j] = ring_[static_cast<size_t>(j)] * window_[static_cast<size_t>(j)];
  auto* out = static_cast<fftwf_complex*>(out_);
  fftwf_execute_dft_r2c(sharedPlan(), in_, out);

  // The packed real FFT this follows returns twice the transform, with the DC
  // and Nyquist terms sharing element 0.
  std::array<float, kBins> m{};
  {
    const float dc = 2.0f * out[0][0], nyquist = 2.0f * out[kBins][0];
    m[0] = dc * dc + nyquist * nyquist;
  }
  for (int k = 1; k < kBins; ++k) {
    const float re = 2.0f * out[k][0], im = 2.0f * out[k][1];
    m[static_cast<size_t>(k)] = re * re + im * im;
  }
  for (int i = 0; i < kBands; ++i) {
    const auto [lo, hi] = binRanges_[static_cast<size_t>(i)];
    float p = 0;
    for (int k = lo; k < hi && k < kBins; ++k) p = std::max(p, m[static_cast<size_t>(k)]);
    p *= 3.814697265625e-6f;
    float amp = std::sqrt(p);
    if (amp <= 1e-6f) amp = 1e-6f;
    const float dB = 20.0f * std::log10(amp);
    float v = (static_cast<float>(i) / 31.0f * 4.5f + (dB + 60.0f)) / 46.0f;
    v = std::min(v, 1.0f);
    if (v < 0) v = 0;
    bands[static_cast<size_t>(i)] = std::pow(v, 1.15f);
  }
  return bands;
}

}  // namespace murmelo
