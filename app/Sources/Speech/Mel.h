#pragma once

#include <vector>

#include "Tensor/Tensor.h"

// Log-mel building blocks: Hann windows, a short-time Fourier transform on
// FFTW and the Slaney mel filter bank.
namespace speech {

// Hann window of n points; symmetric: w[i] = 0.5 (1 - cos(2 pi i / (n - 1))), periodic: / n.
std::vector<float> hannWindow(int n, bool symmetric = true);

enum class MelNorm { None, Slaney };
enum class MelScale { Htk, Slaney };

// Mel scale conversions (Slaney: linear below 1 kHz at 200/3 Hz per mel, logarithmic above).
double hzToMel(double hz, MelScale scale);
double melToHz(double mel, MelScale scale);

// Filter bank of shape [nFft / 2 + 1, nMels]: one row per frequency bin, triangles between
// neighbouring band edges from fMin to fMax, area-normalised by 2 / (upper - lower) with Slaney norm.
tensor::Tensor melFilters(int sampleRate, int nFft, int nMels, double fMin, double fMax,
                          MelNorm norm = MelNorm::Slaney, MelScale scale = MelScale::Slaney);

// Power spectrum |X|^2 of frames cut every `hop` samples from `samples` (already padded as the
// caller wants), each multiplied by `window` (nFft points). Returns [frames, nFft / 2 + 1];
// frames = (n - nFft) / hop + 1 when n >= nFft, else 0.
tensor::Tensor powerSpectrogram(const float* samples, int64_t n, const std::vector<float>& window, int nFft, int hop);

}  // namespace speech
