/*
 * Computes the pieces of a mel front end: window, power spectrum and filter bank. The spectrogram
 * has one column per frequency bin and the filter bank one row per bin, so multiplying [frames,
 * bins] by [bins, nMels] gives mel frames directly. FFT plans are shared by the whole process, one
 * per size, while each spectrogram call works in buffers of its own.
 */
#include "Speech/Mel.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace speech {

std::vector<float> hannWindow(int n, bool symmetric) {
  std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
  // A symmetric window of one point would divide 0 by 0 below and give NaN.
  if (n == 1) {
    w[0] = 1.0f;
    return w;
  }
  // Five symmetric points divide by 4 and give 0, 0.5, 1, 0.5, 0; four periodic points also divide
  // by 4 and give the same without the closing 0.
  const double denom = symmetric ? n - 1 : n;
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / denom)));
  return w;
}

double hzToMel(double hz, MelScale scale) {
  if (scale == MelScale::Htk) return 2595.0 * std::log10(1.0 + hz / 700.0);
  // The two branches meet at 1000 Hz, which is 1000 / (200 / 3) = 15 mel. From there 27 mel cover
  // a factor of 6.4, so 6400 Hz is 42 mel.
  const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp, step = std::log(6.4) / 27.0;
  return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / step : hz / fSp;
}

double melToHz(double mel, MelScale scale) {
  if (scale == MelScale::Htk) return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
  // These constants must stay equal to those in hzToMel, because melFilters converts its limits
  // there and its band edges back here.
  const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp, step = std::log(6.4) / 27.0;
  return mel >= minLogMel ? minLogHz * std::exp(step * (mel - minLogMel)) : fSp * mel;
}

tensor::Tensor melFilters(int sampleRate, int nFft, int nMels, double fMin, double fMax, MelNorm norm, MelScale scale) {
  if (sampleRate <= 0 || nFft <= 0 || nMels <= 0) throw tensor::Error("mel filter bank: sizes must be positive");
  const int bins = nFft / 2 + 1;
  std::vector<double> fft(static_cast<size_t>(bins));
  // Bins are spread evenly from 0 to half the sample rate: 16000 Hz with nFft 400 gives 201 bins,
  // 40 Hz apart. The max avoids dividing by zero when nFft is 1 and there is a single bin.
  for (int i = 0; i < bins; ++i) fft[static_cast<size_t>(i)] = static_cast<double>(sampleRate) / 2.0 * i / std::max(bins - 1, 1);
  const double mLo = hzToMel(fMin, scale), mHi = hzToMel(fMax, scale);
  std::vector<double> edges(static_cast<size_t>(nMels + 2));
  // Edges are evenly spaced in mel, not in Hz. Filter m rises from edge m to a peak at m + 1 and
  // falls to zero at m + 2, so nMels filters need nMels + 2 edges and neighbours overlap.
  for (int i = 0; i < nMels + 2; ++i) edges[static_cast<size_t>(i)] = melToHz(mLo + (mHi - mLo) * i / (nMels + 1), scale);
  tensor::Tensor out({bins, nMels});
  float* o = out.f32();
  for (int m = 0; m < nMels; ++m) {
    const double lo = edges[static_cast<size_t>(m)], mid = edges[static_cast<size_t>(m + 1)], hi = edges[static_cast<size_t>(m + 2)];
    const double enorm = norm == MelNorm::Slaney ? 2.0 / (hi - lo) : 1.0;
    for (int b = 0; b < bins; ++b) {
      const double f = fft[static_cast<size_t>(b)];
      const double down = (f - lo) / (mid - lo), up = (hi - f) / (hi - mid);
      // The lower of the two slopes forms the triangle; outside lo to hi one of them is negative,
      // which the max turns into 0.
      const double v = std::max(0.0, std::min(down, up));
      o[b * nMels + m] = static_cast<float>(v * enorm);
    }
  }
  return out;
}

namespace {

// FFTW's planner is not thread-safe; plans are made once per size under a lock
// and executed with the new-array interface, which is.
struct Plan {
  fftwf_plan plan = nullptr;
  ~Plan() { if (plan) fftwf_destroy_plan(plan); }
};

fftwf_plan planFor(int nFft) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<Plan>> plans;
  std::lock_guard<std::mutex> lock(mutex);
  auto& p = plans[nFft];
  if (!p) {
    p = std::make_unique<Plan>();
    float* in = fftwf_alloc_real(static_cast<size_t>(nFft));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(nFft / 2 + 1));
    // FFTW_ESTIMATE picks a plan without running transforms on the arrays. They only tell the
    // planner the layout and alignment, so they can be freed at once while the plan is kept.
    p->plan = fftwf_plan_dft_r2c_1d(nFft, in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
  }
  return p->plan;
}

}  // namespace

tensor::Tensor powerSpectrogram(const float* samples, int64_t n, const std::vector<float>& window, int nFft, int hop) {
  if (nFft <= 0 || hop <= 0 || window.size() != static_cast<size_t>(nFft)) throw tensor::Error("spectrogram: bad sizes");
  const int bins = nFft / 2 + 1;
  // Only whole windows count: 1000 samples with nFft 400 and hop 160 give 600 / 160 + 1 = 4
  // frames, and the 120 samples left at the end are not used.
  const int64_t frames = n >= nFft ? (n - nFft) / hop + 1 : 0;
  tensor::Tensor out({frames, bins});
  if (frames == 0) return out;
  fftwf_plan plan = planFor(nFft);
  // The shared plan may only run on arrays aligned like those it was planned with, hence FFTW's
  // own allocator. Allocating per call lets threads use one plan at the same time.
  float* in = fftwf_alloc_real(static_cast<size_t>(nFft));
  fftwf_complex* transform = fftwf_alloc_complex(static_cast<size_t>(bins));
  float* o = out.f32();
  for (int64_t f = 0; f < frames; ++f) {
    const float* s = samples + f * hop;
    for (int i = 0; i < nFft; ++i) in[i] = s[i] * window[static_cast<size_t>(i)];
    fftwf_execute_dft_r2c(plan, in, transform);
    for (int b = 0; b < bins; ++b) o[f * bins + b] = transform[b][0] * transform[b][0] + transform[b][1] * transform[b][1];
  }
  fftwf_free(in);
  fftwf_free(transform);
  return out;
}

}  // namespace speech
