#include "Cohere/CohereTranscribeAudio.h"

#include <cmath>

#include "Speech/Mel.h"
#include "Tensor/Kernels.h"

namespace cohere::CohereTranscribeAudio {

std::vector<float> preEmphasis(const std::vector<float>& x, float factor) {
  if (x.size() < 2) return x;
  std::vector<float> y(x.size());
  y[0] = x[0];
  for (size_t n = 1; n < x.size(); ++n) y[n] = x[n] - factor * x[n - 1];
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
  const std::vector<float> y = preEmphasis(audio, 0.97f);
  const int half = nFft / 2;
  std::vector<float> padded(y.size() + 2 * static_cast<size_t>(half), 0.0f);
  std::copy(y.begin(), y.end(), padded.begin() + half);
  const int64_t L = static_cast<int64_t>(y.size());
  const int64_t frames = 1 + L / hopLength;
  const auto window = centeredWindow(nFft, winLength);
  // The padded signal holds exactly `frames` whole frames plus a remainder shorter than a hop.
  tensor::Tensor power = speech::powerSpectrogram(padded.data(), static_cast<int64_t>(padded.size()), window, nFft, hopLength);
  tensor::Tensor out({1, mels, frames});
  if (frames == 0 || power.dim(0) < frames) return tensor::Tensor({1, mels, 0});
  const tensor::Tensor filters = melFilters.dtype() == tensor::DType::F32 ? melFilters : melFilters.toF32();
  std::vector<float> energies(static_cast<size_t>(frames * mels));
  tensor::kernels::matmulNN(power.f32(), bins, filters.f32(), mels, energies.data(), mels, frames, mels, bins);
  const float guard = std::ldexp(1.0f, -24);
  float* o = out.f32();
  for (int64_t m = 0; m < mels; ++m) {
    float* row = o + m * frames;
    double mean = 0;
    for (int64_t t = 0; t < frames; ++t) {
      row[t] = std::log(energies[static_cast<size_t>(t * mels + m)] + guard);
      mean += row[t];
    }
    mean /= static_cast<double>(frames);
    double var = 0;
    for (int64_t t = 0; t < frames; ++t) {
      const double d = row[t] - mean;
      var += d * d;
    }
    var /= static_cast<double>(frames);
    const float denom = static_cast<float>(std::sqrt(var)) + 0.00001f;
    for (int64_t t = 0; t < frames; ++t) row[t] = (row[t] - static_cast<float>(mean)) / denom;
  }
  return out;
}

}  // namespace cohere::CohereTranscribeAudio
