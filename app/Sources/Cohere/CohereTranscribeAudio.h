#pragma once

#include <cstdint>
#include <vector>

#include "Tensor/Tensor.h"

// The Cohere encoder's front end: pre-emphasis, a centred Hann window, an STFT
// over zero-padded samples, mel energies, log, and per-band normalisation over time.
namespace cohere::CohereTranscribeAudio {

// audio: any shape (flattened), any float type. melFilters: [nFft/2+1, mels].
// Returns [1, mels, frames] in f32, frames = 1 + samples / hopLength, of which
// the first validFrames() are normalised features and the rest zeros that the
// encoder masks.
tensor::Tensor computeFeatures(const tensor::Tensor& audio, const tensor::Tensor& melFilters, int nFft, int winLength, int hopLength);
tensor::Tensor computeFeatures(const std::vector<float>& audio, const tensor::Tensor& melFilters, int nFft, int winLength, int hopLength);

// The frames of `samples` that hold features: those the samples fill to
// their end without the padding, samples / hopLength; the encoder's valid length.
inline int64_t validFrames(size_t samples, int hopLength) { return static_cast<int64_t>(samples) / hopLength; }

// The internal steps, exposed for tests.
// y[0] = x[0], y[n] = x[n] - factor * x[n - 1] (y may not be x).
void preEmphasis(const float* x, size_t count, float factor, float* y);
std::vector<float> preEmphasis(const std::vector<float>& x, float factor);
std::vector<float> centeredWindow(int nFft, int winLength);

}  // namespace cohere::CohereTranscribeAudio
