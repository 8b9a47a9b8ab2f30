#include "Cohere/CohereTranscribeAudio.h"

#include <algorithm>
#include <cmath>

#include "Speech/Mel.h"
#include "Tensor/Kernels.h"

namespace cohere::CohereTranscribeAudio {

void preEmphasis(const float* x, size_t count, float factor, float* y) {
  if (count) y[0] = x[0];
  for (size_t n = 1; n < count; ++n) y[n] = x[n] - factor * x[n - 1];
}

std::vector<float> preEmphasis(const std::vector<float>& x, float factor) {
  std::vector<float> y(x.size());
  preEmphasis(x.data(), x.size(), factor, y.data());
  return y;
}

std::vector<float> centeredWindow(int nFft, int winLength) {
  if (nFft < winLength) return speech::hannWindow(nFft, true);
  std::vector<float> w(static_cast<size_t>(nFft), 0.0f);
  const int left = (nFft - winLength) / 2;
  auto hann = speech::hannWindow(winLength, true);
  for (int i = 0; i < winLength; ++i) w[static_cast<size_t>(left + i)] = hann[static_cast<size_t>(i)];
  return w;
}

tensor::Tensor computeFeatures(const tensor::Tensor& audio, const tensor::Tensor& melFilters, int nFft, int winLength, int hopLength) {
  tensor::Tensor f = audio.dtype() == tensor::DType::F32 ? audio : audio.toF32();
  std::vector<float> samples(f.f32(), f.f32() + f.size());
  return computeFeatures(samples, melFilters, nFft, winLength, hopLength);
}

tensor::Tensor computeFeatures(const std::vector<float>& audio, const tensor::Tensor& melFilters, int nFft, int winLength, int hopLength) {
  if (nFft <= 0 || winLength <= 0 || hopLength <= 0) throw tensor::Error("front end: window sizes must be positive");
  const int bins = nFft / 2 + 1;
  if (melFilters.ndim() != 2 || melFilters.dim(0) != bins) throw tensor::Error("front end: the mel filter bank must have " + std::to_string(bins) + " rows");
  const int64_t mels = melFilters.dim(1);
  // The pre-emphasised signal between half a window of zeros each side, in
  // kept room: a take's samples are megabytes, faulted in page by page on the
  // engine thread when the buffers were fresh every take.
  const int half = nFft / 2;
  const size_t L = audio.size();
  tensor::Scratch padded(L + 2 * static_cast<size_t>(half));
  float* signal = padded.data() + half;
  std::fill(padded.data(), signal, 0.0f);
  std::fill(signal + L, padded.data() + padded.size(), 0.0f);
  preEmphasis(audio.data(), L, 0.97f, signal);
  const int64_t frames = 1 + static_cast<int64_t>(L) / hopLength;
  const auto window = centeredWindow(nFft, winLength);
  // The padded signal holds exactly `frames` whole frames plus a remainder shorter than a hop.
  tensor::Tensor power = speech::powerSpectrogram(padded.data(), static_cast<int64_t>(padded.size()), window, nFft, hopLength);
  tensor::Tensor out({1, mels, frames});
  if (frames == 0 || power.dim(0) < frames) return tensor::Tensor({1, mels, 0});
  const tensor::Tensor filters = melFilters.dtype() == tensor::DType::F32 ? melFilters : melFilters.toF32();
  tensor::Scratch energies(static_cast<size_t>(frames * mels));
  tensor::kernels::matmulNN(power.f32(), bins, filters.f32(), mels, energies.data(), mels, frames, mels, bins);
  const float guard = std::ldexp(1.0f, -24);
  // As the model's makers prepare it: each band is normalised over the valid
  // frames alone (their variance over one less than their count), and the
  // frame past them, centred at the very end of the take, is zero and masked.
  const int64_t valid = std::min(validFrames(L, hopLength), frames);
  float* o = out.f32();
  for (int64_t m = 0; m < mels; ++m) {
    float* row = o + m * frames;
    double mean = 0;
    for (int64_t t = 0; t < valid; ++t) {
      row[t] = std::log(energies[static_cast<size_t>(t * mels + m)] + guard);
      mean += row[t];
    }
    if (valid > 0) mean /= static_cast<double>(valid);
    double var = 0;
    for (int64_t t = 0; t < valid; ++t) {
      const double d = row[t] - mean;
      var += d * d;
    }
    // One valid frame has no spread: it normalises to zero, as silence does.
    var = valid > 1 ? var / static_cast<double>(valid - 1) : 0.0;
    const float denom = static_cast<float>(std::sqrt(var)) + 0.00001f;
    for (int64_t t = 0; t < valid; ++t) row[t] = (row[t] - static_cast<float>(mean)) / denom;
    std::fill(row + valid, row + frames, 0.0f);
  }
  return out;
}

}  // namespace cohere::CohereTranscribeAudio
